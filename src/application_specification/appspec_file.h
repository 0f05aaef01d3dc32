// Reading an AppSpec file without trusting what stands at its path.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::application_specification {

// At most `limit` + 1 bytes of the regular file at `path`, following links. Anything else there (a
// named pipe, a device, a directory) is refused at once with `std::errc::invalid_argument`, never
// waited on.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t limit);

}  // namespace velmora::application_specification
