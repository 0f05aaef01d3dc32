#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "daemon/public_file.h"
#include "system/unique_fd_posix.h"

namespace velmora::daemon {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<void, std::error_code> write_public_file(const std::filesystem::path& target,
                                                       std::string_view text) {
  const std::filesystem::path temporary =
      target.parent_path() / fmt::format(".{}.tmp.{}", target.filename().string(), ::getpid());
  // Whatever another user left under the temporary name (a link above all) is never opened.
  ::unlink(temporary.c_str());
  system::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid() || ::fchmod(fd.get(), 0644) != 0) {
    const std::error_code error = last_error();
    if (fd.valid()) {
      ::unlink(temporary.c_str());
    }
    return std::unexpected(error);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) {
      const std::error_code error = last_error();
      ::unlink(temporary.c_str());
      return std::unexpected(error);
    }
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  fd.reset();
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace velmora::daemon
