// The platform half of secure_files.cpp: the few calls whose form differs per operating system.
// Internal to the system library, except `current_process_id`, which the rest of the agent uses
// too.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace velmora::system::platform {

// The identifier of this process: in temporary file names, log lines and local deployment ids.
unsigned long current_process_id();

// Renames `from` over `to` (replacing it) and returns only once the rename is on the disk.
std::expected<void, std::error_code> replace_durably(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// True for a symbolic link or another kind of name surrogate, which a copy must not descend into.
bool is_link(const std::filesystem::directory_entry& entry);

}  // namespace velmora::system::platform
