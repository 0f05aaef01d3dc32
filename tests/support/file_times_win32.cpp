/*
 * Converts the file clock's time to a FILETIME and sets it through a handle that may belong to a
 * file or a directory. Failures are thrown as filesystem_error with the path and the system code,
 * as the standard function does.
 */
#include <windows.h>

#include <chrono>
#include <system_error>

#include "support/file_times.h"

namespace velmora::testing {

void set_last_write_time(const std::filesystem::path& path, std::filesystem::file_time_type time) {
  // FILETIME counts 100-nanosecond ticks since 1601-01-01.
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
  constexpr long long kUnixEpochTicks = 116'444'736'000'000'000LL;
  const long long ticks =
      std::chrono::duration_cast<Ticks>(std::chrono::file_clock::to_sys(time).time_since_epoch())
          .count() +
      kUnixEpochTicks;
  // FILETIME holds the 64-bit count as two halves, low word first.
  FILETIME when{static_cast<DWORD>(ticks & 0xFFFFFFFFLL), static_cast<DWORD>(ticks >> 32)};
  // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW refuses to open a directory.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::filesystem::filesystem_error(
        "cannot open to set its time", path,
        std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  const BOOL set = ::SetFileTime(handle, nullptr, nullptr, &when);
  // Read before CloseHandle, which could overwrite it.
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!set) {
    throw std::filesystem::filesystem_error(
        "cannot set file time", path,
        std::error_code(static_cast<int>(error), std::system_category()));
  }
}

}  // namespace velmora::testing
