/*
 * Reads a regular file through one descriptor: it is opened first and checked afterwards, so the
 * check and the reads concern the same file, and the text or the error travels in `result` to a
 * single close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "application_specification/appspec_file.h"

namespace velmora::application_specification {

namespace {

std::error_code os_error(int error) {
  return {error, std::generic_category()};
}

}  // namespace

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t limit) {
  // Non-blocking: opening a named pipe for reading would otherwise wait for a writer for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(os_error(errno));
  }
  std::expected<std::string, std::error_code> result{std::string()};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(os_error(errno));
  } else if (!S_ISREG(st.st_mode)) {
    result = std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  char buffer[65536];
  // An error set above skips the loop. A size of exactly `limit` still reads on, so a longer file
  // ends up longer than `limit`.
  while (result && result->size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so nothing is lost by trying again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      result = std::unexpected(os_error(errno));
    } else if (n == 0) {
      break;
    } else {
      result->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace velmora::application_specification
