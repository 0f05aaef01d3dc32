// The directories an install writes into and the clean-up removes from, reached through handles.
//
// The trees the agent installs into often belong to the application's user, who can rename
// anything in them while the agent works. So no step finds its target again by path text: each
// directory is opened by a walk that follows no link another user could have placed, and every
// object is changed through the handle of the directory that holds it. Each directory reached and
// each object the install created is remembered by identity; when a later step finds another
// object at the same path (a directory renamed away and replaced by another one, or by a link),
// the install stops with `PathReplaced` naming it, and nothing is written through it.
//
// One tree belongs to one install (or one clean-up) on one thread; the handles it shares may be
// used on other threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "installer/installer_error.h"
#include "system/dir_handle.h"

namespace velmora::installer {

// What paths led to so far in one install.
class KnownObjects {
 public:
  // Remembers `id` for `path` the first time; later, another object there is `PathReplaced`.
  std::expected<void, InstallerError> check(const std::filesystem::path& path, system::FileId id);
  // Remembers that the install itself put `id` at `path`.
  void created(const std::filesystem::path::string_type& path, system::FileId id);
  // The same for a file the install copied. Only a later step that looks at the file again needs
  // it, so once `look_again_at` has named the files such steps look at, only those are kept.
  void copied(const std::filesystem::path::string_type& path, system::FileId id);
  void look_again_at(std::unordered_set<std::filesystem::path::string_type> files);

 private:
  std::unordered_map<std::filesystem::path::string_type, system::FileId> ids_;
  std::optional<std::unordered_set<std::filesystem::path::string_type>> looked_at_again_;
};

// The destinations of one install. A destination root (the directory a file mapping names) is
// reached by the trusted walk of `DirHandle::open_trusted`, where links an administrator made are
// followed; below a root nothing is followed. Directories above every root (the missing parents
// of a destination) are reached by the trusted walk as well.
class DestinationTree : public KnownObjects {
 public:
  explicit DestinationTree(const std::vector<std::filesystem::path>& roots);

  // The directory `path`, so that a directory renamed while the install runs is found gone (or
  // replaced: `PathReplaced`, or a link not followed) rather than filled under its old name.
  // Consecutive calls for one directory keep its handle while the path still leads to it; any
  // other call walks again from the root. The handle stays valid until the next call.
  std::expected<const system::DirHandle*, InstallerError> directory(
      const std::filesystem::path& path);
  // `directory`, as a handle that stays open while anyone holds it: for copies run on other
  // threads, which then never look up a path themselves.
  std::expected<std::shared_ptr<const system::DirHandle>, InstallerError> shared_directory(
      const std::filesystem::path& path);

 private:
  // A root is reached from its parent's handle by name, so that the root itself is looked up
  // again on every walk; a root that is a link (only one an administrator made gets this far) is
  // held open itself.
  struct Base {
    system::DirHandle handle;
    std::filesystem::path prefix;
  };
  std::expected<Base*, InstallerError> base_for(const std::filesystem::path& root);
  std::expected<std::shared_ptr<const system::DirHandle>, InstallerError> hold(
      const std::filesystem::path& path, system::DirHandle opened);
  std::optional<std::filesystem::path> root_of(const std::filesystem::path& path);

  std::vector<std::filesystem::path> roots_;
  std::unordered_map<std::filesystem::path::string_type, Base> bases_;
  std::shared_ptr<const system::DirHandle> current_;
  std::filesystem::path current_path_;  // what `current_` was asked for as
  // The last directory's root, as most consecutive calls share one.
  std::filesystem::path last_directory_;
  std::optional<std::filesystem::path> last_root_;
};

// The directories of one clean-up: each reached by the trusted walk when the clean-up moves into
// it, then held, so that consecutive removals in one directory all happen in the directory that
// was checked, whatever is renamed meanwhile.
class CleanupTree : public KnownObjects {
 public:
  // The directory `path`, or the error of the walk.
  std::expected<const system::DirHandle*, std::error_code> directory(
      const std::filesystem::path& path);

 private:
  std::optional<system::DirHandle> held_;
};

}  // namespace velmora::installer
