/*
 * Lists a directory through one open stream, sorting each entry into directory, link to a
 * directory or other. Entries are looked at relative to the stream's descriptor, so no full path
 * is built. A read error discards what was gathered so far.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "system/directory_listing.h"

namespace velmora::system {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Most file systems say an entry's type in the listing itself; a link, or a file system that does
// not, costs a look at the entry.
ListedEntry::Kind kind_of(int directory, const dirent& entry) {
  using Kind = ListedEntry::Kind;
  unsigned char type = entry.d_type;
  struct stat st {};
  if (type == DT_UNKNOWN) {
    if (::fstatat(directory, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Kind::Other;
    }
    // DT_REG here stands for whatever is neither a link nor a directory; the code below treats all
    // those alike.
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_DIR) {
    return Kind::Directory;
  }
  // Without AT_SYMLINK_NOFOLLOW this follows the link; a dangling one fails and counts as Other.
  if (type != DT_LNK || ::fstatat(directory, entry.d_name, &st, 0) != 0) {
    return Kind::Other;
  }
  return S_ISDIR(st.st_mode) ? Kind::LinkToDirectory : Kind::Other;
}

}  // namespace

std::expected<std::vector<ListedEntry>, std::error_code> list_directory(
    const std::filesystem::path& directory) {
  DIR* const stream = ::opendir(directory.c_str());
  if (stream == nullptr) {
    return std::unexpected(last_error());
  }
  const int fd = ::dirfd(stream);
  std::vector<ListedEntry> entries;
  std::error_code failure;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // reset on each round because kind_of may have left a value there.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        failure = last_error();
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    entries.push_back({entry->d_name, kind_of(fd, *entry)});
  }
  ::closedir(stream);
  if (failure) {
    return std::unexpected(failure);
  }
  return entries;
}

}  // namespace velmora::system
