// Owner-only directories and files, atomic writes and checks for untrusted paths.
//
// Everything created here is readable by the service account and administrators only, and is
// created that way (there is never a moment where it is wider). Every write through
// `write_file_secure` either leaves the previous content or the complete new content in place,
// never a mix. Errors are the operating system's, unchanged, except the two invalid-input texts of
// `write_file_secure` (see `SecureFileErrc`). Nothing here logs; callers do.
//
// Safe to call from several threads for different targets; callers serialise writes to one target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "system/clock.h"

namespace velmora::system {

// The invalid-input failures of `write_file_secure`. Their codes compare equal to
// `std::errc::invalid_argument`; `message()` gives the fixed texts.
enum class SecureFileErrc {
  NoParentDirectory = 1,  // "path has no parent directory"
  NoFileName,             // "path has no file name"
  NotRegularFile,         // "not a regular file, directory or symbolic link"
  ForeignOwner,           // "owned by another account than the agent's or the administrators'"
  TooDeep,                // "nested deeper than the copy allows"
};
const std::error_category& secure_file_category();
std::error_code make_error_code(SecureFileErrc e);

// True when `ec` means that another process or the access rules kept us out; these are the
// failures `write_with_retry` retries.
bool is_access_denied(std::error_code ec);

// A file opened for writing by `create_file_with_dacl` / `create_file_secure`. Move-only; closes
// on destruction.
class SecureFile {
 public:
  SecureFile() = default;
  SecureFile(SecureFile&& other) noexcept;
  SecureFile& operator=(SecureFile&& other) noexcept;
  SecureFile(const SecureFile&) = delete;
  SecureFile& operator=(const SecureFile&) = delete;
  ~SecureFile();

  bool is_open() const { return handle_ != kInvalid; }
  std::expected<void, std::error_code> write_all(std::span<const std::byte> bytes);
  std::expected<void, std::error_code> write_all(std::string_view text);
  // Forces the written bytes to the disk.
  std::expected<void, std::error_code> sync();
  std::expected<void, std::error_code> close();

  // The platform handle (a file descriptor, or a HANDLE), for code that streams into the file.
  std::intptr_t native_handle() const { return handle_; }
  static SecureFile adopt(std::intptr_t handle) {
    SecureFile f;
    f.handle_ = handle;
    return f;
  }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

// Creates the directory and its missing parents, then restricts the final directory to the agent
// (also when it existed already and was wider). Parents that are created get ordinary permissions
// on Linux; on Windows each is created agent-only, with entries its own children inherit, and an
// existing final directory owned by anyone but the agent or the administrators fails with
// `SecureFileErrc::ForeignOwner` before anything is changed. Fails with "not a directory" when a
// file, a link (a reparse point on Windows) or anything else but a directory stands at `dir`; a
// link there is never followed.
std::expected<void, std::error_code> create_dir_secure(const std::filesystem::path& dir);

// Creates the directory and its missing parents; restricted to the agent as `create_dir_secure`
// when `owner_only`, with ordinary permissions otherwise. On Windows always restricted: the
// folders the agent creates are its own there, whatever the flag says.
std::expected<void, std::error_code> create_dir(const std::filesystem::path& dir, bool owner_only);

// Creates a new file readable by the agent only, open for writing; fails when it exists.
std::expected<SecureFile, std::error_code> create_file_with_dacl(const std::filesystem::path& path);

// Removes a file at `path` (nothing there is fine), then `create_file_with_dacl`.
std::expected<SecureFile, std::error_code> create_file_secure(const std::filesystem::path& path);

// Replaces `target` atomically with `bytes` through ".<name>.tmp.<pid>" in the same directory; the
// result is restricted to the agent. A bare file name is written in the current directory.
std::expected<void, std::error_code> write_file_secure(const std::filesystem::path& target,
                                                       std::span<const std::byte> bytes);
std::expected<void, std::error_code> write_file_secure(const std::filesystem::path& target,
                                                       std::string_view text);

// `write_file_secure`, tried again after 1 s and then after 2 s when access is denied (a scanner
// or indexer briefly holding the target). At most three attempts; other failures return at once.
std::expected<void, std::error_code> write_with_retry(const std::filesystem::path& target,
                                                      std::span<const std::byte> bytes,
                                                      Clock& clock = system_clock());
std::expected<void, std::error_code> write_with_retry(const std::filesystem::path& target,
                                                      std::string_view text,
                                                      Clock& clock = system_clock());

// Runs `attempt`, once more after 1 s and a last time after a further 2 s while it fails with
// access denied; returns the last result.
std::expected<void, std::error_code> retry_on_access_denied(
    const std::function<std::expected<void, std::error_code>()>& attempt, Clock& clock);

// The file operations the deployment tracker writes through, so tests can substitute them.
class PlatformFileOperations {
 public:
  virtual ~PlatformFileOperations() = default;
  virtual std::expected<void, std::error_code> write_with_retry(
      const std::filesystem::path& target, std::span<const std::byte> bytes) = 0;
};

// The real file operations on this platform.
class WindowsFileOperations final : public PlatformFileOperations {
 public:
  explicit WindowsFileOperations(Clock& clock = system_clock()) : clock_(clock) {}
  std::expected<void, std::error_code> write_with_retry(const std::filesystem::path& target,
                                                        std::span<const std::byte> bytes) override;

 private:
  Clock& clock_;
};

// What `copy_dir_recursive` makes of a tree besides copying it, so that a copy it made needs no
// second pass to be made safe.
struct TreeCopyRules {
  // Permission bits no file or directory the copy makes gets (files never get set-id bits
  // anyway); a directory an earlier copy left is reused as it is.
  std::uint32_t removed_mode_bits = 0;
  // An entry more than this many levels below `source` fails the copy with
  // `SecureFileErrc::TooDeep`; 0 for no limit.
  std::size_t max_depth = 0;
};

// Copies the tree below `source` into `target` (created with its parents). Links are copied as
// links, with their target text unchanged, and never descended into; files get new copies with
// their permission bits but no set-id bits; anything else (a FIFO, a device) fails with
// `SecureFileErrc::NotRegularFile`. The first failure ends the copy, naming the entry in
// `failed_at` when given; what was copied so far stays. Uses one open directory at a time
// whatever the depth. The files are copied on `threads` threads (the caller's among them); the
// failure reported is the first in the order of the listing, whichever thread met one first.
std::expected<void, std::error_code> copy_dir_recursive(const std::filesystem::path& source,
                                                        const std::filesystem::path& target,
                                                        std::filesystem::path* failed_at = nullptr,
                                                        std::size_t threads = 1,
                                                        const TreeCopyRules& rules = {});

// Copies the regular file `source` into a new agent-only file beside `target` and renames it over
// `target`: whatever was at `target` (a file hard-linked elsewhere, a link) is replaced, never
// written into. A source that is not a regular file fails with `SecureFileErrc::NotRegularFile`.
std::expected<void, std::error_code> copy_file_secure(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);

// The content of the regular file at `path`, at most `limit` bytes (`std::errc::file_too_large`
// beyond). Anything but a regular file fails with `SecureFileErrc::NotRegularFile` without
// blocking (a FIFO is never waited on).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t limit);

// Opens `path` for appending as a stdio stream, creating it when missing. The processes the agent
// starts never inherit it, and others may read, rename or delete the file while it is open, so
// that logs can be rotated under a running agent. With `agent_only` the file is the agent's
// alone (an existing one is narrowed to that on Linux); without, it is created readable by all.
std::expected<std::FILE*, std::error_code> open_append_stream(const std::filesystem::path& path,
                                                              bool agent_only);

// Makes the script at `relative` below the directory `dir` runnable where the platform needs that
// (Linux: adds the execute bits matching the read bits of a regular file). The script is reached
// from `dir` without following any link, so a link in a revision never leads it to a host file:
// a script reached through one, or one outside `dir`, is left as it is. Never fails.
void ensure_executable(const std::filesystem::path& dir, const std::filesystem::path& relative);

// True for a non-empty relative path with forward slashes only: no NUL, no backslash, no root,
// no drive or device prefix, no ".." element ("." elements are fine).
bool is_safe_relative_path(std::string_view path);

// True for one non-empty path element other than "." and "..", without NUL, "/" or "\".
bool is_safe_path_component(std::string_view name);

}  // namespace velmora::system

template <>
struct std::is_error_code_enum<velmora::system::SecureFileErrc> : std::true_type {};
