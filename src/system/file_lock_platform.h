// The platform half of file_lock.cpp: one open lock file and the lock on it. Internal to the
// system library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::system::lock_file {

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// Opens the regular file at `path` without following a link; with `create` it is created
// agent-only when missing. Anything but a regular file is refused without blocking.
std::expected<Handle, std::error_code> open(const std::filesystem::path& path, bool create);

// Closes the file, which releases a lock taken through it.
void close(Handle handle);

// Takes the exclusive lock (`exclusive`) or a shared one. Without `wait`, false when another
// open file holds a lock in the way; with it, waits until the lock is free.
std::expected<bool, std::error_code> lock(Handle handle, bool exclusive, bool wait);

// Releases the lock taken through `handle`, keeping the file open.
void unlock(Handle handle);

// Replaces the file's text with `text`.
std::expected<void, std::error_code> write_text(Handle handle, std::string_view text);

// The file's text (the first few hundred bytes: a holder's line is short).
std::expected<std::string, std::error_code> read_text(Handle handle);

}  // namespace velmora::system::lock_file
