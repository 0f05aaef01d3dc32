#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "installer/commands/file_copy.h"
#include "system/unique_fd_posix.h"

namespace velmora::installer {

namespace {

using system::UniqueFd;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

bool copy_with_read_write(int in, int out) {
  // Called after every copy_file_range to confirm end of file, so the buffer is left
  // uninitialised: zeroing 128 KiB per installed file cost more than the copy itself.
  constexpr std::size_t kBufferSize = 128 * 1024;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  while (true) {
    ssize_t n = ::read(in, buffer.get(), kBufferSize);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n == 0;
    }
    const char* p = buffer.get();
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        return false;
      }
      p += w;
      n -= w;
    }
  }
}

bool copy_content(int in, int out, off_t size) {
  off_t remaining = size;
  while (remaining > 0) {
    ssize_t n =
        ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(remaining), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                  errno == EPERM)) {
      return copy_with_read_write(in, out);
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      // The file shrank or the size was wrong (proc-like files): finish by reading.
      return copy_with_read_write(in, out);
    }
    remaining -= n;
  }
  // Whatever grew after the size was taken.
  return copy_with_read_write(in, out);
}

}  // namespace

std::expected<void, std::error_code> copy_file_with_times(
    const std::filesystem::path& source, const std::filesystem::path& destination) {
  // Non-blocking, so that a named pipe in a revision is refused rather than waited on.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) {
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return std::unexpected(last_error());
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  const mode_t mode = st.st_mode & 07777;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int out_fd = ::open(destination.c_str(), flags, mode);
  if (out_fd < 0 && errno == ELOOP) {
    if (::unlink(destination.c_str()) != 0) {
      return std::unexpected(last_error());
    }
    out_fd = ::open(destination.c_str(), flags, mode);
  }
  if (out_fd < 0) {
    return std::unexpected(last_error());
  }
  UniqueFd out(out_fd);
  if (!copy_content(in.get(), out.get(), st.st_size)) {
    return std::unexpected(last_error());
  }
  // An existing destination keeps its old bits through O_CREAT; give it the source's.
  if (::fchmod(out.get(), mode) != 0) {
    return std::unexpected(last_error());
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  if (::close(out.release()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace velmora::installer
