/*
 * Splits paths into directory and name, and keeps the last directory open for further lookups.
 */
#include "system/open_directory_posix.h"

#include <fcntl.h>

#include <cerrno>

namespace velmora::system {

SplitPath split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  // "/a/b" gives "/a" and "b", "/b" gives "/" and "b"; "b", "/a/" and "/a/.." come back whole.
  if (slash == std::string::npos || name.empty() || name == "." || name == "..") {
    return {{}, path};
  }
  return {slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash), name};
}

std::expected<int, std::error_code> OpenDirectory::get(std::string_view directory) {
  if (directory.empty()) {
    return AT_FDCWD;
  }
  if (fd_.valid() && directory == path_) {
    return fd_.get();
  }
  path_.assign(directory);
  const int fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Read before the old descriptor is closed, which could change errno.
  const std::error_code error =
      fd < 0 ? std::error_code(errno, std::generic_category()) : std::error_code();
  // The object keeps ownership: callers must not close the descriptor, nor use it after asking for
  // another directory.
  fd_.reset(fd);
  if (fd < 0) {
    path_.clear();
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace velmora::system
