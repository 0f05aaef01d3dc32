/*
 * Implements the log file's platform-specific operations on a POSIX descriptor kept as an integer,
 * and returns failures as error codes built from errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lifecycle_event/script_log_file.h"

namespace velmora::lifecycle_event {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

std::expected<ScriptLogFile, std::error_code> ScriptLogFile::open_append(
    const std::filesystem::path& path) {
  // O_APPEND places each write at the file's current end, even when another handle has extended it
  // meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  return ScriptLogFile(fd);
}

void ScriptLogFile::close() {
  if (handle_ != kInvalid) {
    ::close(fd_of(handle_));
    // Keeps a later call, such as the destructor's, from closing a descriptor number that has
    // since been reused.
    handle_ = kInvalid;
  }
}

std::expected<std::uint64_t, std::error_code> ScriptLogFile::size() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) {
    return std::unexpected(last_error());
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::error_code> ScriptLogFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    // write() may take fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmora::lifecycle_event
