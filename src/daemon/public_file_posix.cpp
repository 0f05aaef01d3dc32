#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "daemon/public_file.h"
#include "system/dir_handle.h"
#include "system/unique_fd_posix.h"

namespace velmora::daemon {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<void, std::error_code> write_public_file(const std::filesystem::path& target,
                                                       std::string_view text) {
  // The directory is often another account's (a collector's): reached once, then every step is
  // taken relative to it, so a directory swapped meanwhile cannot redirect the writes.
  auto dir = system::DirHandle::open_trusted(target.parent_path());
  if (!dir) {
    return std::unexpected(dir.error());
  }
  const int at = static_cast<int>(dir->native_handle());
  const std::string name = target.filename().string();
  const std::string temporary = fmt::format(".{}.tmp.{}", name, ::getpid());
  // Whatever another user left under the temporary name (a link above all) is never opened.
  ::unlinkat(at, temporary.c_str(), 0);
  system::UniqueFd fd(
      ::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid() || ::fchmod(fd.get(), 0644) != 0) {
    const std::error_code error = last_error();
    if (fd.valid()) {
      ::unlinkat(at, temporary.c_str(), 0);
    }
    return std::unexpected(error);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) {
      const std::error_code error = last_error();
      ::unlinkat(at, temporary.c_str(), 0);
      return std::unexpected(error);
    }
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  fd.reset();
  if (::renameat(at, temporary.c_str(), at, name.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlinkat(at, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return {};
}

}  // namespace velmora::daemon
