// POSIX layer: owner-only modes stand in for the agent's access list (directories 0700, files
// 0600), created that way so there is no window where they are wider.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "system/secure_files.h"
#include "system/secure_files_platform.h"

namespace velmora::system {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

bool is_access_denied(std::error_code ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return false;
  }
  switch (ec.value()) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

SecureFile::SecureFile(SecureFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kInvalid;
}

SecureFile& SecureFile::operator=(SecureFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

SecureFile::~SecureFile() {
  (void)close();
}

std::expected<void, std::error_code> SecureFile::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> SecureFile::sync() {
  if (::fsync(fd_of(handle_)) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> SecureFile::close() {
  if (handle_ == kInvalid)
    return {};
  const int fd = fd_of(handle_);
  handle_ = kInvalid;
  if (::close(fd) != 0 && errno != EINTR)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> create_dir_secure(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec)
      return std::unexpected(ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(last_error());
  // An existing directory may be wider than ours; a new one may have lost bits to the umask only.
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<SecureFile, std::error_code> create_file_with_dacl(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(last_error());
  return SecureFile::adopt(fd);
}

void ensure_executable(const std::filesystem::path& path) {
  // Only a regular file, never through a link: a bundle must not be able to make a host file
  // executable. O_PATH opens nothing (no FIFO to block on, no device to wake).
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Execute wherever read is granted, so a script stays as private as it was.
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = mode | ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
    if (wanted != mode)
      (void)::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), wanted);
  }
  ::close(fd);
}

namespace platform {

unsigned long current_process_id() {
  return static_cast<unsigned long>(::getpid());
}

std::expected<void, std::error_code> replace_durably(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(last_error());
  std::filesystem::path dir = to.parent_path();
  if (dir.empty())
    dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0)
    return std::unexpected(last_error());
  const int rc = ::fsync(dfd);
  const std::error_code ec = rc != 0 ? last_error() : std::error_code{};
  ::close(dfd);
  if (ec)
    return std::unexpected(ec);
  return {};
}

bool is_link(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return entry.is_symlink(ec);
}

}  // namespace platform
}  // namespace velmora::system
