/*
 * Opens, locks, reads and rewrites a lock file with POSIX calls. `open` yields a descriptor
 * carried as a Handle, `lock` and `unlock` put flock on it, and the text calls use absolute
 * offsets, so the descriptor's file position plays no part. Failures come back as errno values in
 * the generic category.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "system/file_lock_platform.h"

namespace velmora::system::lock_file {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

int fd_of(Handle handle) {
  return static_cast<int>(handle);
}

}  // namespace

std::expected<Handle, std::error_code> open(const std::filesystem::path& path, bool create) {
  // Non-blocking, so that a FIFO in its place is refused instead of waited on. A look at who holds
  // the lock only reads.
  const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  while ((fd = ::open(path.c_str(), flags, 0600)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  struct stat st {};
  std::error_code error;
  if (::fstat(fd, &st) != 0) {
    // Saved at once, because the close below may change errno.
    error = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  }
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

void close(Handle handle) {
  ::close(fd_of(handle));
}

std::expected<bool, std::error_code> lock(Handle handle, bool exclusive, bool wait) {
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  // flock ties the lock to the open file, so two opens of one file conflict even within a process.
  // A wait cut short by a signal starts again.
  while (::flock(fd_of(handle), operation) != 0) {
    if (errno == EWOULDBLOCK && !wait) {
      return false;
    }
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  return true;
}

void unlock(Handle handle) {
  ::flock(fd_of(handle), LOCK_UN);
}

std::expected<void, std::error_code> write_text(Handle handle, std::string_view text) {
  // Without this cut, "12" written over "4321" would read "1221".
  if (::ftruncate(fd_of(handle), 0) != 0) {
    return std::unexpected(last_error());
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd_of(handle), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno != EINTR) {
      return std::unexpected(last_error());
    }
    // An interrupted write returns -1 and adds nothing, so the same offset is tried again; a short
    // write moves on by what was stored.
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  return {};
}

std::expected<std::string, std::error_code> read_text(Handle handle) {
  std::array<char, 512> buffer{};
  ssize_t n = 0;
  while ((n = ::pread(fd_of(handle), buffer.data(), buffer.size(), 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    return std::unexpected(last_error());
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace velmora::system::lock_file
