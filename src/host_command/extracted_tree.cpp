/*
 * Walks an extracted tree, words the errors for rejected entries, and removes a tree that fails
 * its checks. `secure_extracted_tree` leaves the judging of entries to `secure_tree_entries`,
 * counts them for progress and hands a failure to `discard_rejected_tree`. `walk_tree` is the
 * general walk, with a visitor that can stop it.
 */
#include "host_command/extracted_tree.h"

#include <vector>

#include <fmt/format.h>

#include "host_command/unpack_archive.h"
#include "logging/log.h"
#include "system/progress.h"
#include "system/remove_tree.h"

namespace velmora::host_command {
namespace fs = std::filesystem;
namespace {

// Long enough to recognise the place, short enough for a report line.
constexpr std::size_t kShownPathBytes = 200;

std::string shown(const fs::path& p) {
  std::string text = archive_reader::lossy_utf8(p.string());
  if (text.size() > kShownPathBytes) {
    // The cut counts bytes and can split a multi-byte character, so the shortened text is passed
    // through `lossy_utf8` again.
    text = archive_reader::lossy_utf8(text.substr(0, kShownPathBytes)) + "...";
  }
  return text;
}

struct Pending {
  fs::path path;
  fs::path relative;
  std::size_t depth;
};

}  // namespace

UnpackError too_deep_error(const fs::path& relative) {
  return UnpackError(
      fmt::format("Bundle rejected: entry '{}' is nested deeper than {} directory levels",
                  shown(relative), kMaxTreeDepth));
}

UnpackError special_entry_error(const fs::path& relative, std::string_view kind) {
  return UnpackError(fmt::format(
      "Bundle rejected: entry '{}' is a {}; bundles may hold only files, directories and links",
      shown(relative), kind));
}

UnpackError walk_error(const fs::path& at, std::error_code ec) {
  return UnpackError(
      fmt::format("failed to walk extracted bundle at '{}': {}", shown(at), ec.message()));
}

UnpackResult walk_tree(const fs::path& dir,
                       const std::function<std::optional<UnpackError>(const TreeEntry&)>& visit) {
  // Each directory is listed completely and closed before its subdirectories are visited.
  std::vector<Pending> pending{{dir, fs::path(), 0}};
  std::vector<fs::directory_entry> entries;
  while (!pending.empty()) {
    // Moved out rather than referenced, because the pushes below can reallocate `pending`.
    const Pending current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    entries.clear();
    // A failed open or increment also ends the loop, so `ec` is what tells a partial listing from
    // a complete one.
    for (fs::directory_iterator it(current.path, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      return std::unexpected(walk_error(current.path, ec));
    }
    for (const fs::directory_entry& entry : entries) {
      const fs::path relative = current.relative / entry.path().filename();
      // This is the entry's own status, so a link to a directory does not count as one below and
      // is not descended into.
      const fs::file_status status = system::own_status(entry, ec);
      if (ec) {
        return std::unexpected(walk_error(entry.path(), ec));
      }
      // Entries directly in `dir` are level 1. A directory at level 256 passes, but anything
      // inside it would be level 257 and fails before `visit` sees it.
      if (current.depth + 1 > kMaxTreeDepth) {
        return std::unexpected(too_deep_error(relative));
      }
      if (auto stop = visit(TreeEntry{entry.path(), relative, status})) {
        return std::unexpected(std::move(*stop));
      }
      if (fs::is_directory(status)) {
        pending.push_back({entry.path(), relative, current.depth + 1});
      }
    }
  }
  return {};
}

std::expected<void, std::error_code> remove_tree(const fs::path& dir) {
  return system::remove_tree(dir);
}

UnpackResult discard_rejected_tree(const fs::path& dir, UnpackError failure) {
  // A failed removal is only logged, so the caller still receives the reason for the rejection;
  // part of the tree may then remain on disk.
  if (auto removed = remove_tree(dir); !removed) {
    logging::error(fmt::format("Failed to remove rejected bundle directory {}: {}", dir.string(),
                               removed.error().message()));
  }
  return std::unexpected(std::move(failure));
}

UnpackResult secure_extracted_tree(const fs::path& dir, std::size_t threads) {
  // Every unpacked entry passes here, whichever reader wrote it: the count a live progress line
  // shows for the unpack.
  std::uint64_t entries = 0;
  // A plain counter is enough even with several threads, since `visited` is called on the calling
  // thread only.
  const auto count = [&entries] {
    system::report_progress({system::ProgressUnit::Entries, ++entries, std::nullopt, {}});
  };
  // Entries may already have been changed when a later one fails, so the whole tree goes and `dir`
  // must not be used after an error.
  if (auto walked = secure_tree_entries(dir, count, threads); !walked) {
    return discard_rejected_tree(dir, std::move(walked.error()));
  }
  return {};
}

}  // namespace velmora::host_command
