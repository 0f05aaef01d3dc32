// POSIX layer of the extracted tree: ownership and mode bits are what let another account change
// what the agent later runs as root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_command/extracted_tree.h"
#include "host_command/unpack_archive.h"
#include "system/secure_files.h"
#include "system/worker_pool.h"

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

std::error_code last_error() {
  return {errno, std::generic_category()};
}

UnpackError entry_io_error(const fs::path& path, int err) {
  return UnpackError(fmt::format("failed to secure extracted entry '{}': {}",
                                 archive_reader::lossy_utf8(path.string()),
                                 std::generic_category().message(err)));
}

}  // namespace

namespace {

struct PendingDirectory {
  fs::path path;
  fs::path relative;
  std::size_t depth;
};

// What securing one directory's entries found.
struct DirectoryOutcome {
  std::vector<PendingDirectory> directories;  // its subdirectories, to secure next
  std::uint64_t entries = 0;                  // entries judged, failed one included
  std::optional<UnpackError> error;
};

// Judges and secures the entries of `current`, each by its name in the open directory: one short
// lookup per entry instead of a path walk from the root for every look. The tree is the agent's
// alone until it is opened up, so the directory reached by its path is the one listed.
void secure_directory(const PendingDirectory& current, bool as_root,
                      std::vector<std::string>& names, DirectoryOutcome& out) {
  const int fd = ::open(current.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.error = walk_error(current.path, last_error());
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
  if (!listing) {
    out.error = walk_error(current.path, last_error());
    ::close(fd);
    return;
  }
  names.clear();
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  if (errno != 0) {
    out.error = walk_error(current.path, last_error());
    return;
  }
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.error = walk_error(current.path / name, last_error());
      return;
    }
    if (current.depth + 1 > kMaxTreeDepth) {
      out.error = too_deep_error(current.relative / name);
      return;
    }
    ++out.entries;
    if (auto kind = special_kind(st.st_mode)) {
      out.error = special_entry_error(current.relative / name, *kind);
      return;
    }
    // Changing the owner clears set-id bits on its own; the mode is set afterwards either way.
    if (as_root && (st.st_uid != 0 || st.st_gid != 0) &&
        ::fchownat(fd, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
      out.error = entry_io_error(current.path / name, errno);
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      continue;
    }
    mode_t wanted = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (as_root) {
      wanted &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    }
    if (wanted != (st.st_mode & 07777) && ::fchmodat(fd, name.c_str(), wanted, 0) != 0) {
      out.error = entry_io_error(current.path / name, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      out.directories.push_back({current.path / name, current.relative / name, current.depth + 1});
    }
  }
}

}  // namespace

UnpackResult secure_tree_entries(const fs::path& dir, const std::function<void()>& visited,
                                 std::size_t threads) {
  const bool as_root = ::geteuid() == 0;
  // One level of the tree at a time, its directories shared out among the threads; the failure
  // reported is the first in the order of the level, whichever thread met one first.
  system::WorkerPool pool(std::max<std::size_t>(threads, 1));
  std::vector<std::vector<std::string>> names(pool.size());
  std::vector<PendingDirectory> level{{dir, fs::path(), 0}};
  std::vector<DirectoryOutcome> outcomes;
  while (!level.empty()) {
    outcomes.assign(level.size(), DirectoryOutcome{});
    const auto failed = pool.run(level.size(), [&](std::size_t worker, std::size_t i) {
      secure_directory(level[i], as_root, names[worker], outcomes[i]);
      return !outcomes[i].error;
    });
    const std::size_t done = failed ? *failed + 1 : outcomes.size();
    std::vector<PendingDirectory> next;
    for (std::size_t i = 0; i < done; ++i) {
      for (std::uint64_t n = 0; n < outcomes[i].entries; ++n) {
        visited();
      }
      if (outcomes[i].error) {
        return std::unexpected(std::move(*outcomes[i].error));
      }
      std::ranges::move(outcomes[i].directories, std::back_inserter(next));
    }
    level = std::move(next);
  }
  return {};
}

std::optional<std::uint32_t> mode_bits_a_secured_copy_removes() {
  // What the agent creates is its own user's and group's, which as root is exactly what the walk
  // would make of it.
  if (::geteuid() != 0) {
    return S_ISUID | S_ISGID;
  }
  if (::getegid() != 0) {
    return std::nullopt;
  }
  return S_ISUID | S_ISGID | S_IWGRP | S_IWOTH;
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
