/*
 * Appends bytes to a log file through a Win32 handle that is stored as an integer and cast back
 * for each call; failures come back as system error codes.
 */
#include <windows.h>

#include "lifecycle_event/script_log_file.h"

namespace velmora::lifecycle_event {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::expected<ScriptLogFile, std::error_code> ScriptLogFile::open_append(
    const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with this value, not with null.
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(last_error());
  }
  return ScriptLogFile(reinterpret_cast<std::intptr_t>(h));
}

void ScriptLogFile::close() {
  if (handle_ != kInvalid) {
    ::CloseHandle(handle_of(handle_));
    // Makes a repeated close do nothing instead of closing a stale handle.
    handle_ = kInvalid;
  }
}

// Asks the system each time, so bytes appended by other writers count too.
std::expected<std::uint64_t, std::error_code> ScriptLogFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_), &size)) {
    return std::unexpected(last_error());
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<void, std::error_code> ScriptLogFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB; a failure midway
    // leaves the earlier chunks in the file.
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle_of(handle_), bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace velmora::lifecycle_event
