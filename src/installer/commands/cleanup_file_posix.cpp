/*
 * Makes the clean-up file's lines durable and blanks out single lines, using POSIX calls. The
 * shared code appends the recorded lines before calling either method, so the bytes to flush or
 * overwrite are already in the file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "installer/commands/command.h"
#include "system/unique_fd_posix.h"

namespace velmora::installer {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

int fd_of(const system::SecureFile& file) {
  return static_cast<int>(file.native_handle());
}

}  // namespace

std::expected<void, InstallerError> CleanupWriter::sync_written() {
  // The lines' bytes and the file's size are what a clean-up reads; its times do not matter.
  if (::fdatasync(fd_of(file_)) != 0) {
    return std::unexpected(InstallerError::io_failure(last_error(), path_.string()));
  }
  // A new file's name is durable only once its directory is synced too. Once is enough, and the
  // flag is set only on success, so a failure is retried by the next sync.
  if (!name_synced_) {
    // A bare file name has an empty parent, which `open` would reject.
    const std::filesystem::path directory =
        path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
    const system::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
      return std::unexpected(InstallerError::io_failure(last_error(), directory.string()));
    }
    name_synced_ = true;
  }
  return {};
}

std::expected<void, InstallerError> CleanupWriter::overwrite(std::uint64_t offset,
                                                             const std::filesystem::path& path) {
  // Same length as the recorded path, with the newline kept, so other lines' offsets still hold: a
  // 4-byte path at offset 10 clears bytes 10 to 13.
  const std::string nuls(path.native().size(), '\0');
  std::size_t done = 0;
  while (done < nuls.size()) {
    // `pwrite` leaves the file position alone, so later lines still go at the end. It may write
    // less than asked; the loop resumes after `done`.
    const ssize_t n = ::pwrite(fd_of(file_), nuls.data() + done, nuls.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(InstallerError::io_failure(last_error(), path_.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace velmora::installer
