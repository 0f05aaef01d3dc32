#include <windows.h>

#include <string>

#include "installer/commands/command.h"

namespace velmora::installer {

namespace {

HANDLE handle_of(const system::SecureFile& file) {
  return reinterpret_cast<HANDLE>(file.native_handle());
}

InstallerError last_error(const std::filesystem::path& path) {
  return InstallerError::io_failure(
      std::error_code(static_cast<int>(GetLastError()), std::system_category()), path.string());
}

}  // namespace

// NTFS journals the file's name with its creation: flushing the file is enough.
std::expected<void, InstallerError> CleanupWriter::sync_written() {
  if (!FlushFileBuffers(handle_of(file_))) {
    return std::unexpected(last_error(path_));
  }
  name_synced_ = true;
  return {};
}

std::expected<void, InstallerError> CleanupWriter::overwrite(std::uint64_t offset,
                                                             const std::filesystem::path& path) {
  // The line was written as narrow text; as many NUL bytes cover it.
  const std::string nuls(path.string().size(), '\0');
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  // A write at an explicit offset moves the file pointer; put it back at the end for the next line.
  if (!WriteFile(handle_of(file_), nuls.data(), static_cast<DWORD>(nuls.size()), &written, &at) ||
      written != nuls.size() || !SetFilePointerEx(handle_of(file_), {}, nullptr, FILE_END)) {
    return std::unexpected(last_error(path_));
  }
  return {};
}

}  // namespace velmora::installer
