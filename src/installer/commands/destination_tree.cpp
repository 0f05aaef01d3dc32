/*
 * Turns directory paths into open handles and notices when a path starts to lead to another
 * object. An install's path is first matched by text to its longest covering root, then walked
 * from a handle cached for that root, and the identity reached is compared with the one remembered
 * before the handle is given out. The last directory and its root are cached between calls, so the
 * order of calls affects cost and how long a plain pointer stays valid. The clean-up's tree keeps
 * only one handle and has no roots.
 */
#include "installer/commands/destination_tree.h"

#include <unordered_set>
#include <utility>

namespace velmora::installer {

namespace fs = std::filesystem;

namespace {

// Held open at once at most; an AppSpec with more mappings reopens some roots.
constexpr std::size_t kMaxOpenRoots = 64;

InstallerError unreachable(std::error_code error, const fs::path& path) {
  return InstallerError::io_failure(error, path.string());
}

}  // namespace

// `try_emplace` leaves an existing entry alone, so the first identity stays the reference even
// after a mismatch.
std::expected<void, InstallerError> KnownObjects::check(const fs::path& path, system::FileId id) {
  auto [known, inserted] = ids_.try_emplace(path.native(), id);
  if (!inserted && known->second != id) {
    return std::unexpected(InstallerError::path_replaced(path.string()));
  }
  return {};
}

// Overwrites, unlike `check`: a copy that replaces a file gives the path a new identity, which
// later checks must expect.
void KnownObjects::created(const fs::path::string_type& path, system::FileId id) {
  ids_.insert_or_assign(path, id);
}

// Until `look_again_at` is called the optional is empty and every copy is kept; an empty set would
// keep none.
void KnownObjects::copied(const fs::path::string_type& path, system::FileId id) {
  if (!looked_at_again_ || looked_at_again_->contains(path)) {
    created(path, id);
  }
}

void KnownObjects::look_again_at(std::unordered_set<fs::path::string_type> files) {
  looked_at_again_ = std::move(files);
}

DestinationTree::DestinationTree(const std::vector<fs::path>& roots) {
  // Many mappings share their destination; each root is kept once.
  std::unordered_set<fs::path::string_type> seen;
  for (const fs::path& root : roots) {
    if (seen.insert(root.native()).second) {
      roots_.push_back(root);
    }
  }
}

std::optional<fs::path> DestinationTree::root_of(const fs::path& path) {
  if (path == last_directory_) {
    return last_root_;
  }
  // By text, the roots and paths being normalized: walking up the path's parents instead would
  // cost as much per level as the path is long, which a deep tree pays at every directory.
  const auto is_separator = [](fs::path::value_type c) {
    return c == '/' || c == fs::path::preferred_separator;
  };
  const fs::path::string_type& text = path.native();
  const fs::path* found = nullptr;
  for (const fs::path& root : roots_) {
    const fs::path::string_type& prefix = root.native();
    // The character after the prefix must end a name: root `/srv/app` covers `/srv/app/css` but
    // not `/srv/application`. A root such as `/` already ends in a separator, so its own last
    // character is tested.
    const bool covers = text.starts_with(prefix) &&
                        (text.size() == prefix.size() || is_separator(text[prefix.size()]) ||
                         (!prefix.empty() && is_separator(prefix.back())) ||
                         (prefix.empty() && !path.is_absolute()));
    if (covers && (found == nullptr || prefix.size() > found->native().size())) {
      found = &root;
    }
  }
  last_directory_ = path;
  last_root_ = found != nullptr ? std::optional<fs::path>(*found) : std::nullopt;
  return last_root_;
}

// The pointer leads into `bases_` and dies when a later call clears the full map, so use it before
// asking for another root.
std::expected<DestinationTree::Base*, InstallerError> DestinationTree::base_for(
    const fs::path& root) {
  if (auto it = bases_.find(root.native()); it != bases_.end()) {
    return &it->second;
  }
  if (bases_.size() >= kMaxOpenRoots) {
    bases_.clear();
  }
  const fs::path name = root.filename();
  if (!name.empty() && name != "." && name != "..") {
    auto parent = system::DirHandle::open_trusted(root.parent_path());
    if (parent) {
      auto status = parent->status(name);
      // A root whose status cannot be read, such as one not made yet, also keeps its parent's
      // handle, so a later walk can find it once it exists.
      if (!status || status->type != system::EntryType::Link) {
        return &bases_.insert_or_assign(root.native(), Base{std::move(*parent), name})
                    .first->second;
      }
    }
  }
  auto handle = system::DirHandle::open_trusted(root);
  if (!handle) {
    return std::unexpected(unreachable(handle.error(), root));
  }
  return &bases_.insert_or_assign(root.native(), Base{std::move(*handle), fs::path()})
              .first->second;
}

std::expected<const system::DirHandle*, InstallerError> DestinationTree::directory(
    const fs::path& path) {
  auto shared = shared_directory(path);
  if (!shared) {
    return std::unexpected(shared.error());
  }
  return shared->get();
}

std::expected<std::shared_ptr<const system::DirHandle>, InstallerError>
DestinationTree::shared_directory(const fs::path& path) {
  const std::optional<fs::path> root = root_of(path);
  if (!root) {
    current_.reset();
    auto opened = system::DirHandle::open_trusted(path);
    if (!opened) {
      return std::unexpected(unreachable(opened.error(), path));
    }
    return hold(path, std::move(*opened));
  }
  auto base = base_for(*root);
  if (!base) {
    return std::unexpected(base.error());
  }
  // Both are normalized, so the root's text is where the path's own names below it begin.
  std::basic_string_view<fs::path::value_type> below(path.native());
  // For root `/srv/app` and path `/srv/app/static/css` this leaves `/static/css`. The leading
  // separator must go too, as appending an absolute path would discard the prefix; the result is
  // `app/static/css`, opened from the handle of `/srv`.
  below.remove_prefix(root->native().size());
  while (below.starts_with('/') || below.starts_with(fs::path::preferred_separator)) {
    below.remove_prefix(1);
  }
  const fs::path relative = (*base)->prefix / fs::path(below);
  if (current_ && current_path_.native() == path.native()) {
    // Consecutive files of one directory: a look at the path tells whether it still leads to the
    // directory held, which costs less than walking it again.
    auto now = (*base)->handle.identity_at(relative);
    // A failed look or another identity falls through to the full walk, where `hold` reports a
    // replaced directory.
    if (now && *now == current_->id()) {
      return current_;
    }
  }
  // Drops only the tree's own share; copies still holding the handle keep it open.
  current_.reset();
  auto opened = (*base)->handle.open_dir(relative);
  if (!opened) {
    return std::unexpected(unreachable(opened.error(), path));
  }
  return hold(path, std::move(*opened));
}

std::expected<std::shared_ptr<const system::DirHandle>, InstallerError> DestinationTree::hold(
    const fs::path& path, system::DirHandle opened) {
  // Checked before it is stored, so a replaced directory never becomes `current_`.
  if (auto same = check(path, opened.id()); !same) {
    return std::unexpected(same.error());
  }
  current_ = std::make_shared<const system::DirHandle>(std::move(opened));
  current_path_ = path;
  return current_;
}

std::expected<const system::DirHandle*, std::error_code> CleanupTree::directory(
    const fs::path& path) {
  if (held_ && held_->path() == path) {
    return &*held_;
  }
  // Released before the walk, so a failure leaves nothing held and pointers from earlier calls are
  // no longer valid.
  held_.reset();
  auto opened = system::DirHandle::open_trusted(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  held_ = std::move(*opened);
  return &*held_;
}

}  // namespace velmora::installer
