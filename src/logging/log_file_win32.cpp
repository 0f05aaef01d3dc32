/*
 * Measures an open log stream, and checks whether a path still leads to it, through the Win32
 * handle beneath the stream.
 */
#include <windows.h>

#include <io.h>

#include "logging/log_file.h"

namespace velmora::logging {
namespace {

// Call it right after the failing function, before another call can overwrite the thread's error
// code.
std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// The stream keeps ownership of the handle, so it must not be closed here.
HANDLE handle_of(std::FILE* file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
}

}  // namespace

std::expected<std::uint64_t, std::error_code> open_file_size(std::FILE* file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(file), &size)) {
    return std::unexpected(last_error());
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool names_open_file(const std::filesystem::path& path, std::FILE* file) {
  BY_HANDLE_FILE_INFORMATION open_info{};
  if (!::GetFileInformationByHandle(handle_of(file), &open_info)) {
    return false;
  }
  // Access 0 asks for metadata only, and full sharing avoids a conflict with handles already open
  // for writing.
  HANDLE named =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION path_info{};
  // The result is kept so that the handle is closed on success and failure alike.
  const bool read = ::GetFileInformationByHandle(named, &path_info) != 0;
  ::CloseHandle(named);
  return read && open_info.dwVolumeSerialNumber == path_info.dwVolumeSerialNumber &&
         open_info.nFileIndexHigh == path_info.nFileIndexHigh &&
         open_info.nFileIndexLow == path_info.nFileIndexLow;
}

}  // namespace velmora::logging
