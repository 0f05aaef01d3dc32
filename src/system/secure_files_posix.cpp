// POSIX layer: owner-only modes stand in for the agent's access list (directories 0700, files
// 0600), created that way so there is no window where they are wider.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

#include "system/dir_handle.h"
#include "system/file_content_posix.h"
#include "system/open_directory_posix.h"
#include "system/secure_files.h"
#include "system/secure_files_platform.h"
#include "system/unique_fd_posix.h"

namespace velmora::system {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// Opens the regular file `name` of `dir` for reading without ever blocking on a FIFO or a device.
std::expected<int, std::error_code> open_regular_at(int dir, const char* name, struct stat& st,
                                                    bool follow) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0)
    return std::unexpected(last_error());
  if (::fstat(fd, &st) != 0) {
    const std::error_code ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(make_error_code(SecureFileErrc::NotRegularFile));
  }
  return fd;
}

std::expected<void, std::error_code> write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<int, std::error_code> open_regular(const std::filesystem::path& path, struct stat& st,
                                                 bool follow) {
  return open_regular_at(AT_FDCWD, path.c_str(), st, follow);
}

// Removes a file or link at `path` so that a new file can be created there.
std::expected<void, std::error_code> unlink_existing(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(last_error());
  return {};
}

ssize_t kernel_copy(int in, int out, std::size_t length) {
  return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
}

std::atomic<KernelCopy> current_kernel_copy{&kernel_copy};

}  // namespace

void set_kernel_copy(KernelCopy copy) {
  current_kernel_copy.store(copy != nullptr ? copy : &kernel_copy);
}

std::expected<void, std::error_code> copy_file_content(int in, int out) {
  const KernelCopy copy = current_kernel_copy.load(std::memory_order_relaxed);
  bool copied_any = false;
  for (;;) {
    const ssize_t n = copy(in, out, std::size_t{1} << 30);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    // The end, unless nothing came at all: procfs-like files report no size to the kernel copy.
    if (n == 0 && copied_any)
      return {};
    if (n == 0)
      break;
    if (errno == EINTR)
      continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EPERM)
      return std::unexpected(last_error());
    break;
  }
  // Left uninitialised: most calls get here only to read the end of an empty file.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0)
      return {};
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    if (auto w = write_fully(out, buffer, static_cast<std::size_t>(n)); !w)
      return w;
  }
}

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
  // "a/b/" names "a/b": with the separator kept, O_NOFOLLOW below would follow a link at "b".
  const std::filesystem::path target = dir.has_filename() ? dir : dir.parent_path();
  std::error_code ec;
  if (target.has_parent_path() && target.parent_path() != target) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
      return std::unexpected(ec);
  }
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(last_error());
  // Whatever stands there now must be a directory itself: a file or a link fails here ("Not a
  // directory"), so the mode change below can only ever narrow our own directory.
  const UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(last_error());
  // An existing directory may be wider than ours; a new one may have lost bits to the umask only.
  if (::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t limit) {
  struct stat st {};
  auto opened = open_regular(path, st, true);
  if (!opened)
    return std::unexpected(opened.error());
  const UniqueFd fd(*opened);
  std::string content;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0)
      return content;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    if (content.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::expected<SecureFile, std::error_code> create_file_with_dacl(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(last_error());
  return SecureFile::adopt(fd);
}

void ensure_executable(const std::filesystem::path& dir, const std::filesystem::path& relative) {
  // A revision is the bundle's to shape: a directory link in it (lib -> /usr/local/bin) must not
  // make the agent, as root, change a host file's mode. What cannot be reached without a link
  // keeps its mode; if it is not runnable already, running it fails and names the script.
  auto top = DirHandle::open_trusted(dir);
  if (!top)
    return;
  auto parent = top->open_dir(relative.parent_path());
  if (!parent)
    return;
  (void)parent->add_execute_bits(relative.filename());
}

std::expected<std::FILE*, std::error_code> open_append_stream(const std::filesystem::path& path,
                                                              bool agent_only) {
  const mode_t mode = agent_only ? 0600 : 0666;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd.valid())
    return std::unexpected(std::error_code(errno, std::generic_category()));
  // A file left by an older agent may be wider.
  if (agent_only && ::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  std::FILE* file = ::fdopen(fd.get(), "ab");
  if (file == nullptr)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  (void)fd.release();
  return file;
}

namespace platform {

bool agent_folders_are_always_private() {
  return false;
}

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

std::expected<void, std::error_code> copy_link(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(from, ec);
  if (ec)
    return std::unexpected(ec);
  if (auto removed = unlink_existing(to); !removed)
    return removed;
  if (::symlink(target.c_str(), to.c_str()) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<bool, std::error_code> make_directory(const std::filesystem::path& path,
                                                    std::uint32_t removed_mode_bits) {
  if (::mkdir(path.c_str(), 0777 & ~static_cast<mode_t>(removed_mode_bits)) == 0)
    return true;
  if (errno == EEXIST)
    return false;
  return std::unexpected(last_error());
}

struct CopyDirectories::State {
  OpenDirectory source;
  OpenDirectory target;
};

CopyDirectories::CopyDirectories() : state_(std::make_unique<State>()) {}
CopyDirectories::~CopyDirectories() = default;
CopyDirectories::CopyDirectories(CopyDirectories&&) noexcept = default;
CopyDirectories& CopyDirectories::operator=(CopyDirectories&&) noexcept = default;

std::expected<void, std::error_code> copy_regular_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       CopyDirectories& directories,
                                                       std::uint32_t removed_mode_bits) {
  const SplitPath source = split_path(from.native());
  const SplitPath target = split_path(to.native());
  const auto from_dir = directories.state().source.get(source.directory);
  if (!from_dir)
    return std::unexpected(from_dir.error());
  const auto to_dir = directories.state().target.get(target.directory);
  if (!to_dir)
    return std::unexpected(to_dir.error());
  // Each name is the end of its path's text, so it is terminated where the view ends.
  const char* const from_name = source.name.data();
  const char* const to_name = target.name.data();
  struct stat st {};
  // Called for entries already known not to be links; O_NOFOLLOW closes the race with a swap.
  auto opened = open_regular_at(*from_dir, from_name, st, false);
  if (!opened)
    return std::unexpected(opened.error());
  const UniqueFd in(*opened);
  const auto create = [&] {
    return ::openat(*to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 0777 & ~static_cast<mode_t>(removed_mode_bits));
  };
  // A fresh target is the common case: remove what is there only when the creation says so.
  int out_fd = create();
  if (out_fd < 0 && errno == EEXIST) {
    if (::unlinkat(*to_dir, to_name, 0) != 0 && errno != ENOENT)
      return std::unexpected(last_error());
    out_fd = create();
  }
  const UniqueFd out(out_fd);
  if (out.get() < 0)
    return std::unexpected(last_error());
  return copy_file_content(in.get(), out.get());
}

std::expected<void, std::error_code> copy_contents(const std::filesystem::path& from,
                                                   SecureFile& to) {
  struct stat st {};
  auto opened = open_regular(from, st, true);
  if (!opened)
    return std::unexpected(opened.error());
  const UniqueFd in(*opened);
  return copy_file_content(in.get(), fd_of(to.native_handle()));
}

}  // namespace platform
}  // namespace velmora::system
