/*
 * Locks a file for one thread at a time, among the threads of this process and against other
 * processes. FileLock::take first reserves the path in a process-wide registry, then locks the
 * file and writes the holder's text into it for others to read. The same thread may take a path
 * again, which only raises a depth count; the last release empties the text, closes the file and
 * wakes waiting threads. The registry mutex is not held while waiting for the file or running a
 * wait handler.
 */
#include "system/file_lock.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "system/file_lock_platform.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using lock_file::Handle;
using WaitHandler = std::function<void(std::string_view)>;

// A probe (`holder_of`) holds a lock for a moment only: a lock found busy is tried a few more
// times before its holder is taken for a real one.
constexpr int kBusyRetries = 5;
constexpr auto kBusyPause = std::chrono::milliseconds(10);
// A new holder writes its text right after taking the lock; an empty text is read again for up
// to a second before it is taken as it is.
constexpr int kTextRetries = 100;

// The locks this process holds, by path, with the thread holding each.
struct Hold {
  std::thread::id owner;
  int depth = 1;
  std::string holder;
  // Stays kNoHandle while the path is reserved but the file is not locked yet.
  Handle handle = lock_file::kNoHandle;
};

struct Registry {
  std::mutex mutex;
  // Shared by all paths, so it is signalled with notify_all and each waiter looks up its own path
  // again.
  std::condition_variable released;
  std::map<fs::path, Hold> holds;
};

// Never destroyed: a lock may still be released by a thread that outlives static destruction.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

// Makes up to six attempts with five pauses, about 50 ms in all. A false result means the lock was
// still busy at the last one.
std::expected<bool, std::error_code> lock_soon(Handle handle) {
  for (int attempt = 0;; ++attempt) {
    auto taken = lock_file::lock(handle, true, false);
    if (!taken || *taken || attempt == kBusyRetries) {
      return taken;
    }
    std::this_thread::sleep_for(kBusyPause);
  }
}

// A failed read is retried like an empty text; if it still fails at the end, the holder is
// reported as an empty string.
std::string text_of_holder(Handle handle) {
  for (int attempt = 0;; ++attempt) {
    auto text = lock_file::read_text(handle);
    if (text) {
      while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
        text->pop_back();
      }
      if (!text->empty() || attempt == kTextRetries) {
        return std::move(*text);
      }
    } else if (attempt == kTextRetries) {
      return {};
    }
    std::this_thread::sleep_for(kBusyPause);
  }
}

// Opens and locks the file for a holder this process has reserved; waits only with `on_wait`.
std::expected<Handle, LockRefused> lock_the_file(const fs::path& path, std::string_view holder,
                                                 const WaitHandler* on_wait, bool announced) {
  auto handle = lock_file::open(path, true);
  if (!handle) {
    return std::unexpected(LockRefused{std::nullopt, handle.error()});
  }
  auto taken = lock_soon(*handle);
  if (taken && !*taken) {
    std::string held_by = text_of_holder(*handle);
    if (on_wait == nullptr) {
      lock_file::close(*handle);
      return std::unexpected(LockRefused{std::move(held_by), {}});
    }
    // take may have called the handler already for a holder in this process; it runs at most once
    // per take.
    if (!announced) {
      (*on_wait)(held_by);
    }
    taken = lock_file::lock(*handle, true, true);
  }
  std::expected<void, std::error_code> written;
  if (taken) {
    written = lock_file::write_text(*handle, std::string(holder) + "\n");
  }
  if (!taken || !written) {
    lock_file::close(*handle);
    // An error comes without a holder, while a busy lock comes with the holder's text and an empty
    // error, so callers can tell the two apart.
    return std::unexpected(LockRefused{std::nullopt, taken ? written.error() : taken.error()});
  }
  return *handle;
}

}  // namespace

std::expected<FileLock, LockRefused> FileLock::take(const fs::path& path, std::string_view holder,
                                                    const WaitHandler* on_wait) {
  Registry& r = registry();
  // Makes `a/./b` and `a/b` one key. This works on the text alone and resolves no links.
  fs::path key = path.lexically_normal();
  bool announced = false;
  std::unique_lock guard(r.mutex);
  // The lookup is repeated after each wait or handler call, because the mutex was free meanwhile
  // and the entry may be gone.
  for (auto it = r.holds.find(key); it != r.holds.end(); it = r.holds.find(key)) {
    if (it->second.owner == std::this_thread::get_id()) {
      ++it->second.depth;
      return FileLock(std::move(key));
    }
    if (on_wait == nullptr) {
      return std::unexpected(LockRefused{it->second.holder, {}});
    }
    if (!announced) {
      announced = true;
      // Copied, since the entry may be erased once the mutex is unlocked.
      const std::string held_by = it->second.holder;
      guard.unlock();
      (*on_wait)(held_by);
      guard.lock();
      // Looks again before waiting: the holder may have released during the handler, and that
      // notification would have been missed.
      continue;
    }
    r.released.wait(guard);
  }
  // Reserves the path before the mutex is dropped, so other threads of this process wait here and
  // do not reach the file.
  r.holds.emplace(key, Hold{std::this_thread::get_id(), 1, std::string(holder)});
  guard.unlock();
  auto handle = lock_the_file(path, holder, on_wait, announced);
  guard.lock();
  if (!handle) {
    // The reservation must go on failure too, or threads waiting for this path would never get it.
    r.holds.erase(key);
    r.released.notify_all();
    return std::unexpected(std::move(handle.error()));
  }
  r.holds[key].handle = *handle;
  return FileLock(std::move(key));
}

std::expected<FileLock, LockRefused> FileLock::try_acquire(const fs::path& path,
                                                           std::string_view holder) {
  return take(path, holder, nullptr);
}

std::expected<FileLock, std::error_code> FileLock::acquire(const fs::path& path,
                                                           std::string_view holder,
                                                           const WaitHandler& on_wait) {
  auto taken = take(path, holder, &on_wait);
  if (!taken) {
    // With a wait handler a busy lock is waited for, so a refusal here carries an error and no
    // holder.
    return std::unexpected(taken.error().error);
  }
  return std::move(*taken);
}

std::expected<std::optional<std::string>, std::error_code> FileLock::holder_of(
    const fs::path& path) {
  {
    // A path held or reserved by this process is answered from the registry, without opening the
    // file.
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    if (auto it = r.holds.find(path.lexically_normal()); it != r.holds.end()) {
      return it->second.holder;
    }
  }
  auto handle = lock_file::open(path, false);
  if (!handle) {
    if (handle.error() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    return std::unexpected(handle.error());
  }
  // A probe that gets the lock shows that nobody holds it, and gives it back at once.
  const auto free = lock_file::lock(*handle, false, false);
  std::expected<std::optional<std::string>, std::error_code> result = std::nullopt;
  if (!free) {
    result = std::unexpected(free.error());
  } else if (*free) {
    lock_file::unlock(*handle);
  } else {
    result = text_of_holder(*handle);
  }
  lock_file::close(*handle);
  return result;
}

// Emptying the other key makes its destructor do nothing, so the hold is counted down once.
FileLock::FileLock(FileLock&& other) noexcept : key_(std::exchange(other.key_, {})) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (key_.empty()) {
    return;
  }
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  if (auto it = r.holds.find(key_); it != r.holds.end() && --it->second.depth == 0) {
    // A holder's text after it has gone would only mislead whoever finds the file next.
    (void)lock_file::write_text(it->second.handle, "");
    // Closing comes after the text is cleared, so a next holder's text is not wiped, and before
    // the notification, so a woken thread finds the file released.
    lock_file::close(it->second.handle);
    r.holds.erase(it);
    r.released.notify_all();
  }
  key_.clear();
}

// Reads the leading number: "1234 agent" and "1234" give 1234. "12ab", "0", an empty text and a
// number too large for 64 bits give none.
std::optional<std::uint64_t> holder_pid(std::string_view held_by) {
  std::uint64_t pid = 0;
  const auto [end, ec] = std::from_chars(held_by.data(), held_by.data() + held_by.size(), pid);
  if (ec != std::errc() || pid == 0 || (end != held_by.data() + held_by.size() && *end != ' ')) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace velmora::system
