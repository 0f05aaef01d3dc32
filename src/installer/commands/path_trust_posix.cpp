#include <sys/stat.h>
#include <unistd.h>

#include "installer/commands/path_trust.h"

namespace velmora::installer {

namespace {

// A directory others can write to lets them rename entries in it, unless it is sticky.
bool only_owner_changes(const struct stat& dir, uid_t owner) {
  return dir.st_uid == owner &&
         ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (dir.st_mode & S_ISVTX) != 0);
}

}  // namespace

bool ancestors_trusted(const std::filesystem::path& path) {
  const uid_t me = ::geteuid();
  std::filesystem::path current;
  struct stat parent {};
  bool have_parent = false;
  for (const std::filesystem::path& component : path.parent_path()) {
    current /= component;
    struct stat own {};
    if (::lstat(current.c_str(), &own) != 0) {
      return true;
    }
    if (S_ISLNK(own.st_mode) &&
        (own.st_uid != me || (have_parent && !only_owner_changes(parent, me)))) {
      return false;
    }
    // Links are judged by the directory that holds them; what they lead to is judged next.
    if (::stat(current.c_str(), &parent) != 0) {
      return true;
    }
    have_parent = true;
  }
  return true;
}

}  // namespace velmora::installer
