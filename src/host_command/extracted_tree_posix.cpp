// POSIX layer of the extracted tree: ownership and mode bits are what let another account change
// what the agent later runs as root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "host_command/extracted_tree.h"
#include "host_command/unpack_archive.h"
#include "system/secure_files.h"

namespace velmora::host_command {
namespace fs = std::filesystem;
namespace {

std::optional<std::string_view> special_kind(mode_t mode) {
  if (S_ISCHR(mode)) {
    return "character device";
  }
  if (S_ISBLK(mode)) {
    return "block device";
  }
  if (S_ISFIFO(mode)) {
    return "FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "socket";
  }
  return std::nullopt;
}

UnpackError entry_io_error(const fs::path& path, int err) {
  return UnpackError(fmt::format("failed to secure extracted entry '{}': {}",
                                 archive_reader::lossy_utf8(path.string()),
                                 std::generic_category().message(err)));
}

}  // namespace

std::optional<UnpackError> secure_tree_entry(const TreeEntry& entry) {
  const bool as_root = ::geteuid() == 0;
  struct stat st {};
  if (::lstat(entry.path.c_str(), &st) != 0) {
    return entry_io_error(entry.path, errno);
  }
  if (auto kind = special_kind(st.st_mode)) {
    return special_entry_error(entry.relative, *kind);
  }
  // Changing the owner clears set-id bits on its own; the mode is set afterwards either way.
  if (as_root && (st.st_uid != 0 || st.st_gid != 0) && ::lchown(entry.path.c_str(), 0, 0) != 0) {
    return entry_io_error(entry.path, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  mode_t wanted = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (as_root) {
    wanted &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  }
  if (wanted != (st.st_mode & 07777) && ::chmod(entry.path.c_str(), wanted) != 0) {
    return entry_io_error(entry.path, errno);
  }
  return std::nullopt;
}

std::expected<fs::path, std::error_code> resolve_entry(const fs::path& path) {
  // The kernel resolves the path once; its descriptor then names where it ended.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  std::error_code ec;
  fs::path resolved = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  ::close(fd);
  if (ec) {
    // Without /proc the slower walk gives the same answer.
    resolved = fs::canonical(path, ec);
  }
  if (ec) {
    return std::unexpected(ec);
  }
  return resolved;
}

std::expected<void, std::error_code> open_extracted_tree(const fs::path& dir, bool restrict_dirs) {
  if (restrict_dirs) {
    return system::create_dir_secure(dir);
  }
  std::error_code ec;
  fs::permissions(dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return {};
}

}  // namespace velmora::host_command
