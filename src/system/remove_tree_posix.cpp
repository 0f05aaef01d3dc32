/*
 * Removes a tree in two passes: the first lists each directory, deletes its other entries and
 * records it, the second deletes the recorded directories. Links are judged by their own status,
 * so they are deleted and not entered.
 */
#include "system/remove_tree.h"

#include <vector>

namespace velmora::system {

namespace fs = std::filesystem;

std::expected<void, std::error_code> remove_tree(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status top = fs::symlink_status(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return {};
    }
    return std::unexpected(ec);
  }
  if (!fs::is_directory(top)) {
    fs::remove(dir, ec);
    return ec ? std::expected<void, std::error_code>(std::unexpected(ec))
              : std::expected<void, std::error_code>();
  }
  // Files go as they are found; directories are removed deepest first once they are empty.
  std::vector<fs::path> pending{dir};
  std::vector<fs::path> directories;
  std::vector<fs::directory_entry> entries;
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    entries.clear();
    // The listing is finished and closed before anything in it is removed, so removals cannot
    // disturb the iteration.
    for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      return std::unexpected(ec);
    }
    for (const fs::directory_entry& entry : entries) {
      // An entry whose status cannot be read falls through to the removal, whose own result then
      // decides.
      if (fs::is_directory(entry.symlink_status(ec)) && !ec) {
        pending.push_back(entry.path());
        continue;
      }
      fs::remove(entry.path(), ec);
      if (ec) {
        return std::unexpected(ec);
      }
    }
    directories.push_back(std::move(current));
  }
  // A parent is recorded before its children, so the order a, a/b, a/b/c is removed as a/b/c, a/b,
  // a.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    fs::remove(*it, ec);
    if (ec) {
      return std::unexpected(ec);
    }
  }
  return {};
}

fs::file_status own_status(const fs::directory_entry& entry, std::error_code& ec) {
  return entry.symlink_status(ec);
}

}  // namespace velmora::system
