// Directories reached once, then used through their handle.
//
// The agent runs as root in trees other users may change: a path checked and later used again by
// its text can lead elsewhere by the second use. A `DirHandle` is an open directory, and the only
// way to get one from path text is `DirHandle::open_trusted`, which follows a symbolic link on the
// way only where an administrator made it (a link owned by root or by the agent's user, in a
// directory no other user may change; sticky directories count as unchangeable). Everything below
// a handle is reached relative to it and follows no link at all, and nothing is ever reached
// outside it (no ".." and no absolute names).
//
// Errors are the operating system's, plus the three refusals of `DirHandleErrc`. Nothing here
// logs. Handles are move-only and close on destruction. A handle keeps no state besides the open
// directory, so its operations may run on several threads at once (copies into one directory).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velmora::system {

enum class DirHandleErrc {
  UntrustedLink = 1,  // "a symbolic link on the way could have been placed by another user"
  LinkNotFollowed,    // "a symbolic link on the way is not followed"
  OutsideDirectory,   // "the path leaves the directory it is reached from"
};
const std::error_category& dir_handle_category();
std::error_code make_error_code(DirHandleErrc e);

// What identifies one object of the file system while it exists: device and inode.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

enum class EntryType { Directory, Regular, Link, Other };

struct EntryStatus {
  FileId id;
  EntryType type = EntryType::Other;
};

// One entry of a directory held open as itself: a link stays the link, nothing is read or
// written through it.
class EntryHandle {
 public:
  EntryHandle(EntryHandle&& other) noexcept;
  EntryHandle& operator=(EntryHandle&& other) noexcept;
  EntryHandle(const EntryHandle&) = delete;
  EntryHandle& operator=(const EntryHandle&) = delete;
  ~EntryHandle();

  std::expected<EntryStatus, std::error_code> status() const;
  // Owner and group of the entry itself (of a link, the link's own); absent ids stay unchanged.
  std::expected<void, std::error_code> set_owner(std::optional<std::uint32_t> uid,
                                                 std::optional<std::uint32_t> gid) const;
  // Permission bits; a link has none to set.
  std::expected<void, std::error_code> set_mode(std::uint32_t mode) const;
  // A path naming exactly this object, for calls that take nothing but a path (access lists,
  // security labels). Valid while the handle lives; it follows the object wherever it moves.
  std::string os_path() const;

 private:
  friend class DirHandle;
  explicit EntryHandle(std::intptr_t handle, std::filesystem::path path);
  std::intptr_t handle_;
  std::filesystem::path path_;  // what it was reached as; used only where there are no handles
};

class DirHandle {
 public:
  // The one way in from path text (absolute, or relative to the working directory).
  static std::expected<DirHandle, std::error_code> open_trusted(const std::filesystem::path& path);

  DirHandle(DirHandle&& other) noexcept;
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  // The text this directory was reached as, for messages.
  const std::filesystem::path& path() const { return path_; }
  FileId id() const { return id_; }

  // The directory `relative` (one or more names) below this one.
  std::expected<DirHandle, std::error_code> open_dir(const std::filesystem::path& relative) const;

  // The identity of whatever `relative` leads to now (itself when empty). Nothing is opened and
  // links on the way may be followed, so the answer only tells whether a path still leads to an
  // object already held; it never chooses what to act on.
  std::expected<FileId, std::error_code> identity_at(const std::filesystem::path& relative) const;

  // The operations below take one name in this directory and never follow a link there.
  std::expected<EntryStatus, std::error_code> status(const std::filesystem::path& name) const;
  std::expected<EntryHandle, std::error_code> open_entry(const std::filesystem::path& name) const;
  // What the link `name`, which must still be `link`, leads to, resolved from this directory as
  // the kernel would. Only for links whose target the agent itself chose.
  std::expected<EntryHandle, std::error_code> open_link_target(const std::filesystem::path& name,
                                                               FileId link) const;
  // Creates a directory with the usual mode (the umask applies); anything already there fails
  // with `std::errc::file_exists`.
  std::expected<EntryStatus, std::error_code> make_dir(const std::filesystem::path& name) const;
  std::expected<EntryStatus, std::error_code> make_link(const std::filesystem::path& name,
                                                        const std::filesystem::path& target) const;
  // Removes a file or a link.
  std::expected<void, std::error_code> remove_file(const std::filesystem::path& name) const;
  // Removes an empty directory.
  std::expected<void, std::error_code> remove_dir(const std::filesystem::path& name) const;
  // Adds to a regular file the execute bits matching its read bits; anything else (a link, a
  // directory) is left as it is.
  std::expected<void, std::error_code> add_execute_bits(const std::filesystem::path& name) const;
  // A path naming the entry `name` of exactly this directory without following a link there, for
  // calls that take nothing but a path.
  std::string os_path(const std::filesystem::path& name) const;

  // The platform handle (a descriptor on Linux), for platform code that creates files here.
  std::intptr_t native_handle() const { return handle_; }

 private:
  DirHandle(std::intptr_t handle, std::filesystem::path path, FileId id);
  std::intptr_t handle_;
  std::filesystem::path path_;
  FileId id_;
};

}  // namespace velmora::system

template <>
struct std::is_error_code_enum<velmora::system::DirHandleErrc> : std::true_type {};
