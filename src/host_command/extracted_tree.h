// Walking, securing and removing an extracted revision tree. Internal to host_command.
//
// Every walk here visits each entry once, never follows a link, holds one directory open at a
// time and stops at `kMaxTreeDepth` levels, so its cost follows the number of entries whatever
// shape a hostile bundle gives the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host_command/bundle_unpacker.h"

namespace velmora::host_command {

// Deeper than any real revision (source trees and dependency folders stay far below), shallow
// enough that every path stays workable.
inline constexpr std::size_t kMaxTreeDepth = 256;

// "Bundle rejected: ..." for an entry nested deeper than `kMaxTreeDepth` levels.
UnpackError too_deep_error(const std::filesystem::path& relative);

// "Bundle rejected: ..." for a device, FIFO or socket entry; `kind` names which.
UnpackError special_entry_error(const std::filesystem::path& relative, std::string_view kind);

// "failed to walk extracted bundle at ...": a directory or entry the walk could not read.
UnpackError walk_error(const std::filesystem::path& at, std::error_code ec);

// One entry found by `walk_tree`: its path, its path relative to the walked directory, and its
// own status (links not followed).
struct TreeEntry {
  const std::filesystem::path& path;
  const std::filesystem::path& relative;
  std::filesystem::file_status status;
};

// Visits every entry below `dir`; `visit` answers an error to stop. Listing failures and trees
// deeper than `kMaxTreeDepth` stop the walk with an error naming the place.
UnpackResult walk_tree(const std::filesystem::path& dir,
                       const std::function<std::optional<UnpackError>(const TreeEntry&)>& visit);

// Removes `dir` and everything below it, one open directory at a time.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& dir);

// Removes a tree a check rejected (an ERROR line when that fails) and answers `failure`.
UnpackResult discard_rejected_tree(const std::filesystem::path& dir, UnpackError failure);

// The platform's half of `secure_extracted_tree`: visits every entry below `dir` with the depth
// bound and listing errors of `walk_tree`, judges and secures each, and calls `visited` once per
// entry on the calling thread. May share the directories out among `threads` threads. Does not
// remove the tree on failure.
UnpackResult secure_tree_entries(const std::filesystem::path& dir,
                                 const std::function<void()>& visited, std::size_t threads);

// The canonical path `path` leads to, links followed; the resolution costs one walk of the path
// (a userspace component-by-component walk would cost its depth squared).
std::expected<std::filesystem::path, std::error_code> resolve_entry(
    const std::filesystem::path& path);

// Makes an extracted or copied tree safe to leave on the host: device, FIFO and socket entries
// fail the bundle; set-user-id and set-group-id bits are cleared; when the agent runs as root
// every entry is made root's and loses its group and other write bits, so no other account can
// change what later runs as root. Removes the tree when it fails. Uses up to `threads` threads.
UnpackResult secure_extracted_tree(const std::filesystem::path& dir, std::size_t threads = 1);

// The permission bits `secure_extracted_tree` takes from every entry, for a copy that makes each
// entry that way to begin with instead of walking the tree afterwards (see
// `system::TreeCopyRules`). None when what this process creates would still need the walk: as
// root with a group other than root's, its entries would not be root's alone.
std::optional<std::uint32_t> mode_bits_a_secured_copy_removes();

// Gives the finished tree's top directory its final mode: owner-only with `restrict_dirs`,
// otherwise readable by all. Until then it stays owner-only, so nobody else can reach an entry
// before `secure_extracted_tree` has judged it.
std::expected<void, std::error_code> open_extracted_tree(const std::filesystem::path& dir,
                                                         bool restrict_dirs);

}  // namespace velmora::host_command
