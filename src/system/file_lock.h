// Locks that tie a file of the agent's own tree to the one process holding it.
//
// A lock lives as long as its holder's open file: no other process can take it meanwhile, and it
// goes when the holder ends, however it ends, so nothing stale is ever left to clean up. The
// holder writes one line about itself into the file ("<pid>" or "<pid> <what it does>") for
// whoever finds the lock taken; that text stays after the holder is gone and means nothing then.
// Within one process a lock belongs to a thread: the holding thread may take it again (the last
// of its nested holds releases it) and the other threads wait like other processes do.
//
// POSIX: flock() on an agent-only regular file, opened without following a link. Windows:
// LockFileEx on a byte far beyond the text, so that the text stays readable while it is held.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::system {

// Why a lock was not taken: another holder (with its text, empty if it had written none), or the
// system's error.
struct LockRefused {
  std::optional<std::string> held_by;
  std::error_code error;
};

class FileLock {
 public:
  // Takes the lock at `path` (the file is created agent-only when missing) if nobody holds it,
  // and writes `holder` into it.
  static std::expected<FileLock, LockRefused> try_acquire(const std::filesystem::path& path,
                                                          std::string_view holder);

  // Takes the lock at `path`, waiting as long as someone else holds it; before waiting,
  // `on_wait` hears once whom it waits for (their text).
  static std::expected<FileLock, std::error_code> acquire(
      const std::filesystem::path& path, std::string_view holder,
      const std::function<void(std::string_view held_by)>& on_wait);

  // The text of whoever holds the lock at `path` now (this process included); none when nobody
  // does or the file does not exist. Takes no lock that a starting holder could trip over for
  // more than a moment.
  static std::expected<std::optional<std::string>, std::error_code> holder_of(
      const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases this hold.
  ~FileLock();

 private:
  explicit FileLock(std::filesystem::path key) : key_(std::move(key)) {}
  // Without `on_wait`, refuses instead of waiting.
  static std::expected<FileLock, LockRefused> take(
      const std::filesystem::path& path, std::string_view holder,
      const std::function<void(std::string_view)>* on_wait);
  void release();

  std::filesystem::path key_;  // empty once moved from
};

// The process id at the start of a holder's text; none when it does not start with one.
std::optional<std::uint64_t> holder_pid(std::string_view held_by);

}  // namespace velmora::system
