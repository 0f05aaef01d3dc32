// Copying one regular file for the installer, the platform part.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace velmora::installer {

// Copies the content and permission bits of the regular file `source` to `destination`, replacing
// a file there. A link at `destination` is replaced, never written through. Then gives the copy
// the source's access and modification times; a failure to do so is ignored.
std::expected<void, std::error_code> copy_file_with_times(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination);

}  // namespace velmora::installer
