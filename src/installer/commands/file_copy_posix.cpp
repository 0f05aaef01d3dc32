#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "installer/commands/file_copy.h"
#include "system/file_content_posix.h"
#include "system/open_directory_posix.h"
#include "system/unique_fd_posix.h"

namespace velmora::installer {

namespace {

using system::UniqueFd;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

// Sources are read from the revision the agent unpacked into its own directory, which only it
// changes.
struct FileCopier::Directories {
  system::OpenDirectory source;
};

FileCopier::FileCopier() : directories_(std::make_unique<Directories>()) {}

FileCopier::~FileCopier() = default;

std::expected<FileCopier::Result, std::error_code> FileCopier::copy(
    const std::filesystem::path::string_type& source, const system::DirHandle& to,
    const std::filesystem::path& name, bool follow_links) {
  const system::SplitPath from = system::split_path(source);
  const auto from_dir = directories_->source.get(from.directory);
  if (!from_dir) {
    return std::unexpected(from_dir.error());
  }
  // The name is the end of its path's text, so it is terminated where the view ends.
  const char* const from_name = from.name.data();
  // Non-blocking, so that a named pipe in a revision is refused rather than waited on.
  UniqueFd in(::openat(*from_dir, from_name,
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
  if (!in.valid() && errno == ELOOP && !follow_links) {
    return Result{Outcome::SourceIsLink, {}};
  }
  if (!in.valid()) {
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return std::unexpected(last_error());
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  const int to_dir = static_cast<int>(to.native_handle());
  const mode_t mode = st.st_mode & 07777;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::openat(to_dir, name.c_str(), flags, mode));
  if (!out.valid() && errno == ELOOP) {
    if (::unlinkat(to_dir, name.c_str(), 0) != 0) {
      return std::unexpected(last_error());
    }
    out.reset(::openat(to_dir, name.c_str(), flags, mode));
  }
  if (!out.valid()) {
    return std::unexpected(last_error());
  }
  if (auto copied = system::copy_file_content(in.get(), out.get()); !copied) {
    return std::unexpected(copied.error());
  }
  // An existing destination keeps its old bits through O_CREAT; give it the source's.
  if (::fchmod(out.get(), mode) != 0) {
    return std::unexpected(last_error());
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  struct stat made {};
  if (::fstat(out.get(), &made) != 0) {
    return std::unexpected(last_error());
  }
  if (::close(out.release()) != 0) {
    return std::unexpected(last_error());
  }
  return Result{Outcome::Copied,
                {static_cast<std::uint64_t>(made.st_dev), static_cast<std::uint64_t>(made.st_ino)}};
}

}  // namespace velmora::installer
