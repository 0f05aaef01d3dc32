// Reading a whole file the agent keeps its own state in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::system {

// The file's bytes, unchanged. The operating system's error when it cannot be opened; `io_error`
// when reading fails part way.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

}  // namespace velmora::system
