// A thread's last directory, kept open while the files it works on come from it, so that each file
// costs the lookup of its own name instead of a walk of its whole path. For the *_posix.cpp files
// only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "system/unique_fd_posix.h"

namespace velmora::system {

// A path as a directory to resolve once and a single name to resolve in it. A path whose last
// component is not a plain name comes back whole as the name, with no directory. `name` ends
// where `path` ends, so its data is a terminated string while `path` lives.
struct SplitPath {
  std::string_view directory;
  std::string_view name;
};
SplitPath split_path(const std::string& path);

class OpenDirectory {
 public:
  // A descriptor for `directory` (links on the way followed, as a path's own lookup would), kept
  // until a different directory is asked for; the working directory for an empty one.
  std::expected<int, std::error_code> get(std::string_view directory);

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace velmora::system
