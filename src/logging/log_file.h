// The files of the agent log and the deployment log, opened the same way on every platform:
// appending, created when missing, and never inherited by the processes the agent starts (a
// script must not be able to write into the agent's logs through a descriptor it was handed).
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <system_error>

namespace velmora::logging {

// Opens `path` for appending, creating it when missing; the handle is not inherited by children.
std::expected<std::FILE*, std::error_code> open_log_for_append(const std::filesystem::path& path);

// The size of the open file itself, whatever its name is now.
std::expected<std::uint64_t, std::error_code> open_file_size(std::FILE* file);

// True while `path` still names the open `file`; false once it was renamed away, deleted or
// replaced by another file.
bool names_open_file(const std::filesystem::path& path, std::FILE* file);

}  // namespace velmora::logging
