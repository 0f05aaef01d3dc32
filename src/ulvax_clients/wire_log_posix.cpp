#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ulvax_clients/wire_log.h"

namespace velmora::ulvax_clients {

std::expected<std::FILE*, std::error_code> open_wire_log_file(const std::filesystem::path& path) {
  // Request headers name buckets, keys and hosts: the file is the agent's alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // A file left by an older agent may be wider.
  if (::fchmod(fd, 0600) != 0) {
    const std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  std::FILE* file = ::fdopen(fd, "ab");
  if (file == nullptr) {
    const std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  return file;
}

}  // namespace velmora::ulvax_clients
