// Linux layer: O_PATH descriptors, openat2(RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH) where the kernel
// has it, an O_NOFOLLOW walk one name at a time where it does not.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "system/dir_handle.h"
#include "system/dir_handle_posix.h"
#include "system/unique_fd_posix.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;

// Beyond this many links one walk gives up, as the kernel does.
constexpr int kMaxLinks = 40;

// Shared by all threads. Relaxed order is enough because the flag guards no other data: a thread
// that reads a stale true just makes one more call that ends in ENOSYS.
std::atomic<bool> openat2_enabled{true};

// Reads `errno`, so it has to run before any other call that may change it. In the returns below
// it is evaluated before the locals close their descriptors. The generic category lets callers
// compare the result with `std::errc` values.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

FileId id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Reports a link only if `st` was taken without following it. Sockets, pipes and devices come out
// as `Other`.
EntryType type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    return EntryType::Directory;
  }
  if (S_ISREG(st.st_mode)) {
    return EntryType::Regular;
  }
  return S_ISLNK(st.st_mode) ? EntryType::Link : EntryType::Other;
}

bool is_administrator(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// Entries of a directory can be renamed by whoever may write it, except in a sticky directory,
// where only their owner may.
bool only_administrators_change(const struct stat& dir) {
  // The owner must be an administrator in either case, since an owner can change the mode at will.
  // For a directory owned by root, 0755 passes, 0775 fails on the group write bit, and 01777
  // passes because of the sticky bit.
  return is_administrator(dir.st_uid) &&
         ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (dir.st_mode & S_ISVTX) != 0);
}

// One plain name: no separator, not empty, not "." or "..".
bool is_single_name(const fs::path& name) {
  const std::string& text = name.native();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

std::expected<struct stat, std::error_code> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(last_error());
  }
  return st;
}

// One name below `at`, opened as itself (a link stays the link), with its status.
struct Step {
  UniqueFd fd;
  struct stat st;
};
std::expected<Step, std::error_code> open_step(int at, const char* name) {
  // O_PATH together with O_NOFOLLOW yields a descriptor for a link itself; without O_PATH the open
  // would fail with ELOOP and the link could be neither judged nor read.
  UniqueFd fd(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(last_error());
  }
  // The status comes from the descriptor, not from a second lookup of the name, so the type and
  // owner that get checked belong to the very object that is used next.
  auto st = stat_of(fd.get());
  if (!st) {
    return std::unexpected(st.error());
  }
  return Step{std::move(fd), *st};
}

std::string proc_path(int fd) {
  return fmt::format("/proc/self/fd/{}", fd);
}

std::expected<std::string, std::error_code> link_text(int link_fd) {
  std::string target(256, '\0');
  for (;;) {
    // An empty name makes readlinkat read the link that `link_fd` itself holds, so no name is
    // looked up again.
    const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0) {
      return std::unexpected(last_error());
    }
    // readlinkat cuts a long text short without an error, so a completely filled buffer may be
    // incomplete. A target of 255 bytes is accepted at the first size; one of 256 bytes fills the
    // buffer and is read again with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The names of `path` in order, the root left out.
void push_names(const fs::path& path, std::deque<std::string>& names, bool at_front) {
  std::deque<std::string> parts;
  // ".." is kept, because its meaning depends on the directory the walk has reached by then. Empty
  // parts, such as the one after a trailing slash, and "." lead nowhere and are dropped.
  for (const fs::path& part : path.relative_path()) {
    if (!part.empty() && part != ".") {
      parts.push_back(part.native());
    }
  }
  if (at_front) {
    // Inserted as one block to keep the order: with "c" still to walk, a link to "a/b" leaves "a",
    // "b", "c".
    names.insert(names.begin(), parts.begin(), parts.end());
  } else {
    names.insert(names.end(), parts.begin(), parts.end());
  }
}

std::expected<UniqueFd, std::error_code> open_start(bool absolute) {
  UniqueFd fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(last_error());
  }
  return fd;
}

// The walk one name at a time: every name opened without following it, a link refused.
std::expected<UniqueFd, std::error_code> walk_without_links(int dir, const fs::path& relative) {
  UniqueFd current;
  // `at` is only borrowed: first the caller's `dir`, which must stay open, then whatever `current`
  // owns.
  int at = dir;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == ".." || part.has_root_directory()) {
      return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
    }
    auto step = open_step(at, part.c_str());
    if (!step) {
      return std::unexpected(step.error());
    }
    if (S_ISLNK(step->st.st_mode)) {
      return std::unexpected(make_error_code(DirHandleErrc::LinkNotFollowed));
    }
    if (!S_ISDIR(step->st.st_mode)) {
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    // The next descriptor is already open relative to the old one, so the old one can be given up
    // here. `at` must be refreshed afterwards, as it still holds the old number.
    current = std::move(step->fd);
    at = current.get();
  }
  // No name was walked (an empty path or just "."). The directory is opened anew so that the
  // caller gets a descriptor of its own and never shares the one behind `dir`.
  if (!current.valid()) {
    current.reset(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) {
      return std::unexpected(last_error());
    }
  }
  return current;
}

// The directory `path` from `dir` in one call, without following any link. Empty when the kernel
// has no openat2 (the caller walks instead); otherwise the descriptor or the error.
std::optional<std::expected<UniqueFd, std::error_code>> openat2_directory(int dir,
                                                                          const fs::path& path,
                                                                          std::uint64_t resolve) {
  if (!openat2_enabled.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | resolve;
  // The kernel refuses an empty path with ENOENT, while here it stands for the starting directory.
  const std::string text = path.empty() ? std::string(".") : path.native();
  const long fd = ::syscall(SYS_openat2, dir, text.c_str(), &how, sizeof how);
  if (fd >= 0) {
    return UniqueFd(static_cast<int>(fd));
  }
  // Remembered for the whole process, so later calls go straight to the walk by name.
  if (errno == ENOSYS) {
    openat2_enabled.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  // With RESOLVE_NO_SYMLINKS the kernel reports any link on the way as ELOOP. `open_trusted`
  // depends on this translation to know when its slower walk is needed.
  if (errno == ELOOP) {
    return std::unexpected(make_error_code(DirHandleErrc::LinkNotFollowed));
  }
  // EXDEV is how RESOLVE_BENEATH reports a path that would leave `dir`.
  if (errno == EXDEV) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  return std::unexpected(last_error());
}

// Opens a directory below `dir` with openat2 if possible, else by name. Absolute paths are refused
// up front, so that neither way ever sees one.
std::expected<UniqueFd, std::error_code> open_beneath(int dir, const fs::path& relative) {
  if (relative.has_root_directory()) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  if (auto opened = openat2_directory(dir, relative, RESOLVE_BENEATH)) {
    return std::move(*opened);
  }
  return walk_without_links(dir, relative);
}

}  // namespace

// Affects `DirHandle::open_trusted` as well as `open_dir`. Switching it on where the kernel lacks
// openat2 does no harm: the next call gets ENOSYS and switches it off again.
void set_openat2_enabled(bool enabled) {
  openat2_enabled.store(enabled, std::memory_order_relaxed);
}

EntryHandle::EntryHandle(std::intptr_t handle, fs::path path)
    : handle_(handle), path_(std::move(path)) {}

// The source is left with -1, so that the descriptor has one owner and is not closed twice.
EntryHandle::EntryHandle(EntryHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

EntryHandle& EntryHandle::operator=(EntryHandle&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    UniqueFd(fd_of(handle_)).reset();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

EntryHandle::~EntryHandle() {
  UniqueFd(fd_of(handle_)).reset();
}

// Asks the held descriptor, so the answer is about the same object even after its name was changed
// or removed.
std::expected<EntryStatus, std::error_code> EntryHandle::status() const {
  auto st = stat_of(fd_of(handle_));
  if (!st) {
    return std::unexpected(st.error());
  }
  return EntryStatus{id_of(*st), type_of(*st)};
}

std::expected<void, std::error_code> EntryHandle::set_owner(
    std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) const {
  // An id of -1 tells the kernel to leave that id as it is.
  const uid_t user = uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1);
  const gid_t group = gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1);
  // The empty name with AT_EMPTY_PATH applies the change to the held object itself, so a link's
  // own owner changes and not its target's.
  if (::fchownat(fd_of(handle_), "", user, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> EntryHandle::set_mode(std::uint32_t mode) const {
  // A descriptor opened with O_PATH takes no fchmod; its /proc name reaches the same inode.
  if (::chmod(os_path().c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// For descriptor 7 this is "/proc/self/fd/7". It means something only within this process, and the
// number may name another object once the handle is closed.
std::string EntryHandle::os_path() const {
  return proc_path(fd_of(handle_));
}

DirHandle::DirHandle(std::intptr_t handle, fs::path path, FileId id)
    : handle_(handle), path_(std::move(path)), id_(id) {}

DirHandle::DirHandle(DirHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)), id_(other.id_) {}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    UniqueFd(fd_of(handle_)).reset();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    id_ = other.id_;
  }
  return *this;
}

DirHandle::~DirHandle() {
  UniqueFd(fd_of(handle_)).reset();
}

// Tries openat2 first, which refuses links. If it met one, or the kernel lacks the call, the path
// is walked by name from the start and each link is judged before its text replaces it in the list
// of names left.
std::expected<DirHandle, std::error_code> DirHandle::open_trusted(const fs::path& path) {
  // A path without any link needs no judgement on the way: one call, however deep it is. Only
  // a link met sends it through the walk that judges each one.
  if (auto opened = openat2_directory(AT_FDCWD, path, 0);
      opened && (*opened || opened->error() != DirHandleErrc::LinkNotFollowed)) {
    // Any other failure, such as a missing name, is final; walking again would not help.
    if (!*opened) {
      return std::unexpected(opened->error());
    }
    auto st = stat_of((*opened)->get());
    if (!st) {
      return std::unexpected(st.error());
    }
    // Ownership passes on only here, after the last step that can fail; until then `UniqueFd`
    // closes the descriptor on an early return.
    return DirHandle((*opened)->release(), path, id_of(*st));
  }
  auto start = open_start(path.has_root_directory());
  if (!start) {
    return std::unexpected(start.error());
  }
  UniqueFd current = std::move(*start);
  auto current_st = stat_of(current.get());
  if (!current_st) {
    return std::unexpected(current_st.error());
  }
  std::deque<std::string> names;
  push_names(path, names, false);
  int links = 0;
  // At the start of each round `current_st` describes `current`. The judgement of a link relies on
  // this, so the two must change together.
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    auto step = open_step(current.get(), name.c_str());
    if (!step) {
      return std::unexpected(step.error());
    }
    if (S_ISLNK(step->st.st_mode)) {
      // Both halves matter: the link's owner shows who made it, and the directory's owner and mode
      // show whether someone else could have put it there. `current_st` is still the directory
      // that holds the link.
      if (!is_administrator(step->st.st_uid) || !only_administrators_change(*current_st)) {
        return std::unexpected(make_error_code(DirHandleErrc::UntrustedLink));
      }
      // Ends loops such as a link to itself: 40 links are accepted and the 41st is an error.
      if (++links > kMaxLinks) {
        return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
      }
      auto target = link_text(step->fd.get());
      if (!target) {
        return std::unexpected(target.error());
      }
      const fs::path target_path(*target);
      // The target's names go before the rest, so they are opened and judged like any others. With
      // "/var/run/x" and "run" a link to "/run", the names left become "run", "x" and the walk
      // restarts at the root.
      push_names(target_path, names, true);
      if (target_path.has_root_directory()) {
        auto root = open_start(true);
        if (!root) {
          return std::unexpected(root.error());
        }
        current = std::move(*root);
        current_st = stat_of(current.get());
        if (!current_st) {
          return std::unexpected(current_st.error());
        }
      }
      // For a relative target `current` stays the directory holding the link, which is where such
      // a target starts.
      continue;
    }
    if (!S_ISDIR(step->st.st_mode)) {
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    current = std::move(step->fd);
    current_st = step->st;
  }
  // The stored path is the text the caller gave, not the resolved location.
  return DirHandle(current.release(), path, id_of(*current_st));
}

std::expected<DirHandle, std::error_code> DirHandle::open_dir(const fs::path& relative) const {
  auto fd = open_beneath(fd_of(handle_), relative);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  auto st = stat_of(fd->get());
  if (!st) {
    return std::unexpected(st.error());
  }
  // The joined path serves for messages; the operations on the new handle go through its
  // descriptor.
  return DirHandle(fd->release(), path_ / relative, id_of(*st));
}

std::expected<FileId, std::error_code> DirHandle::identity_at(const fs::path& relative) const {
  struct stat st {};
  // A link as the last name is reported as itself, while links before it are followed.
  // AT_EMPTY_PATH is needed for an empty `relative`, which would otherwise fail with ENOENT.
  const int flags = AT_SYMLINK_NOFOLLOW | (relative.empty() ? AT_EMPTY_PATH : 0);
  if (::fstatat(fd_of(handle_), relative.c_str(), &st, flags) != 0) {
    return std::unexpected(last_error());
  }
  return id_of(st);
}

std::expected<EntryStatus, std::error_code> DirHandle::status(const fs::path& name) const {
  // AT_SYMLINK_NOFOLLOW covers just the last name, so a path of several names could pass through a
  // link before it.
  if (!is_single_name(name)) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  struct stat st {};
  if (::fstatat(fd_of(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return EntryStatus{id_of(st), type_of(st)};
}

std::expected<EntryHandle, std::error_code> DirHandle::open_entry(const fs::path& name) const {
  if (!is_single_name(name)) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  const int fd = ::openat(fd_of(handle_), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  return EntryHandle(fd, path_ / name);
}

std::expected<EntryHandle, std::error_code> DirHandle::open_link_target(const fs::path& name,
                                                                        FileId link) const {
  auto entry = open_entry(name);
  if (!entry) {
    return std::unexpected(entry.error());
  }
  auto st = entry->status();
  if (!st) {
    return std::unexpected(st.error());
  }
  // The identity alone is not enough: the held object must also be a link, as its text is read
  // next. A replaced link is reported as if the expected one were gone.
  if (st->type != EntryType::Link || st->id != link) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // The text read from the held link, so a link swapped in meanwhile cannot choose the target.
  auto target = link_text(fd_of(entry->handle_));
  if (!target) {
    return std::unexpected(target.error());
  }
  // Without O_NOFOLLOW, further links in the target are followed. A relative target starts at this
  // directory, and for an absolute one the kernel ignores the descriptor.
  const int fd = ::openat(fd_of(handle_), target->c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  return EntryHandle(fd, path_ / name);
}

std::expected<EntryStatus, std::error_code> DirHandle::make_dir(const fs::path& name) const {
  if (!is_single_name(name)) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  // With a umask of 022 the new directory gets mode 0755.
  if (::mkdirat(fd_of(handle_), name.c_str(), 0777) != 0) {
    return std::unexpected(last_error());
  }
  // mkdirat returns no descriptor, so the status takes a lookup of its own.
  return status(name);
}

std::expected<EntryStatus, std::error_code> DirHandle::make_link(const fs::path& name,
                                                                 const fs::path& target) const {
  if (!is_single_name(name)) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  // The target is stored as given, without a check that it exists or stays below this directory.
  if (::symlinkat(target.c_str(), fd_of(handle_), name.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return status(name);
}

std::expected<void, std::error_code> DirHandle::remove_file(const fs::path& name) const {
  if (!is_single_name(name)) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  // Without AT_REMOVEDIR unlinkat refuses directories, and a link is removed itself, not its
  // target.
  if (::unlinkat(fd_of(handle_), name.c_str(), 0) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> DirHandle::remove_dir(const fs::path& name) const {
  if (!is_single_name(name)) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  // AT_REMOVEDIR makes this rmdir: a directory with entries, a plain file or a link is an error.
  if (::unlinkat(fd_of(handle_), name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// Type, old mode and new mode all go through one held entry, so a file swapped in under the name
// meanwhile is not touched.
std::expected<void, std::error_code> DirHandle::add_execute_bits(const fs::path& name) const {
  auto entry = open_entry(name);
  if (!entry) {
    return std::unexpected(entry.error());
  }
  auto st = stat_of(fd_of(entry->handle_));
  if (!st) {
    return std::unexpected(st.error());
  }
  if (!S_ISREG(st->st_mode)) {
    return {};
  }
  // Execute wherever read is granted, so a script stays as private as it was.
  const std::uint32_t mode = st->st_mode & 07777;
  // Each read bit sits two places above its execute bit. For 0640 the read bits 0440 shift to
  // 0110, giving 0750; others get nothing because they could not read.
  const std::uint32_t wanted = mode | ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
  // Nothing is written if the bits are already there, as with 0755.
  return wanted == mode ? std::expected<void, std::error_code>{} : entry->set_mode(wanted);
}

// Just builds text, such as "/proc/self/fd/7/name": the entry need not exist and `name` is not
// checked. The directory is reached through its descriptor, so renaming it does not matter, but
// this handle must outlive the use of the path.
std::string DirHandle::os_path(const fs::path& name) const {
  return fmt::format("{}/{}", proc_path(fd_of(handle_)), name.native());
}

}  // namespace velmora::system
