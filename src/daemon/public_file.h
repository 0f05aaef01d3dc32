// A file the agent writes for others to read: the metrics file, which a monitoring agent running
// as its own user reads.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velmora::daemon {

// Replaces `target` with `text` through a new temporary file beside it, renamed into place, so a
// reader sees the old content or the new, never part of it. The directory may be writable by
// others: nothing in it is followed or written through. POSIX: readable by everyone (0644).
// Windows: readable by SYSTEM and Administrators, as every file of the agent.
std::expected<void, std::error_code> write_public_file(const std::filesystem::path& target,
                                                       std::string_view text);

}  // namespace velmora::daemon
