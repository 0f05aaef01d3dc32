// Sets a file's or a directory's modification time. The standard library cannot do it for a
// directory on Windows (its C runtime opens only files), so the test support does it there.
#pragma once

#include <filesystem>

namespace velmora::testing {

void set_last_write_time(const std::filesystem::path& path, std::filesystem::file_time_type time);

}  // namespace velmora::testing
