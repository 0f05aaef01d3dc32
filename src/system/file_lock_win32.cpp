/*
 * Opens, locks, reads and rewrites a lock file through the Windows API. `open` turns a HANDLE into
 * the integer Handle that the other calls turn back. `lock` and `unlock` work on a single byte far
 * from the text, while `write_text` and `read_text` work from offset zero.
 */
#include <windows.h>

#include <array>

#include "system/file_lock_platform.h"

namespace velmora::system::lock_file {
namespace {

// The locked byte lies far beyond any text, so the holder's line stays readable (a locked range
// cannot be read through other handles).
constexpr DWORD kLockOffsetHigh = 0x40000000;

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE handle_of(Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The offset comes in two 32-bit halves; with the low one zero, the byte lies at 0x40000000 * 2^32
// = 2^62. Windows allows a lock beyond the end of a file, and the file does not grow.
OVERLAPPED at_lock_byte() {
  OVERLAPPED where{};
  where.OffsetHigh = kLockOffsetHigh;
  return where;
}

}  // namespace

std::expected<Handle, std::error_code> open(const std::filesystem::path& path, bool create) {
  // The agent's own folders carry protected, inheritable entries for SYSTEM and Administrators
  // only, which the file takes on when created. A reparse point is opened as itself, never
  // followed, and refused below.
  HANDLE file = ::CreateFileW(path.c_str(), create ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              create ? OPEN_ALWAYS : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A missing file and a missing folder both become the portable code, so callers can test for
    // absence as they do on POSIX.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  std::error_code error;
  if (!::GetFileInformationByHandle(file, &info)) {
    error = last_error();
  } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
             0) {
    error = std::make_error_code(std::errc::invalid_argument);
  }
  if (error) {
    ::CloseHandle(file);
    return std::unexpected(error);
  }
  return reinterpret_cast<Handle>(file);
}

void close(Handle handle) {
  ::CloseHandle(handle_of(handle));
}

std::expected<bool, std::error_code> lock(Handle handle, bool exclusive, bool wait) {
  OVERLAPPED where = at_lock_byte();
  const DWORD flags =
      (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  // The handle was not opened for overlapped use, so this call blocks until the lock is granted
  // unless it is told to fail immediately.
  if (::LockFileEx(handle_of(handle), flags, 0, 1, 0, &where)) {
    return true;
  }
  if (!wait && ::GetLastError() == ERROR_LOCK_VIOLATION) {
    return false;
  }
  return std::unexpected(last_error());
}

void unlock(Handle handle) {
  // An unlock must name exactly the range that was locked.
  OVERLAPPED where = at_lock_byte();
  ::UnlockFileEx(handle_of(handle), 0, 1, 0, &where);
}

std::expected<void, std::error_code> write_text(Handle handle, std::string_view text) {
  LARGE_INTEGER start{};
  // SetEndOfFile cuts at the file pointer, so the pointer has to be at the start first; the write
  // then begins there too.
  if (!::SetFilePointerEx(handle_of(handle), start, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handle_of(handle))) {
    return std::unexpected(last_error());
  }
  DWORD written = 0;
  if (!text.empty() && (!::WriteFile(handle_of(handle), text.data(),
                                     static_cast<DWORD>(text.size()), &written, nullptr) ||
                        written != text.size())) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::string, std::error_code> read_text(Handle handle) {
  std::array<char, 512> buffer{};
  OVERLAPPED from_start{};
  DWORD got = 0;
  // With an OVERLAPPED, reading an empty file fails with ERROR_HANDLE_EOF; `got` is then 0 and the
  // result is an empty string.
  if (!::ReadFile(handle_of(handle), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                  &from_start) &&
      ::GetLastError() != ERROR_HANDLE_EOF) {
    return std::unexpected(last_error());
  }
  return std::string(buffer.data(), got);
}

}  // namespace velmora::system::lock_file
