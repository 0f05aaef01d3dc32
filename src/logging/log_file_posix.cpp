/*
 * Measures and identifies an open log stream through its descriptor, so renaming the file does not
 * change the answer.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logging/log_file.h"

namespace velmora::logging {

std::expected<std::uint64_t, std::error_code> open_file_size(std::FILE* file) {
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

bool names_open_file(const std::filesystem::path& path, std::FILE* file) {
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(::fileno(file), &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0) {
    return false;
  }
  // Inode numbers are unique only within one device, so both must match.
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

}  // namespace velmora::logging
