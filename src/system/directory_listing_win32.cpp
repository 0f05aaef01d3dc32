/*
 * Lists a directory with the standard iterator, which leaves out "." and ".." by itself; an error
 * while opening or advancing it discards the entries gathered.
 */
#include "system/directory_listing.h"

namespace velmora::system {

std::expected<std::vector<ListedEntry>, std::error_code> list_directory(
    const std::filesystem::path& directory) {
  std::vector<ListedEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, so that one entry whose type cannot be read does not end the listing.
    // is_directory follows links, so is_symlink is asked afterwards to tell a link from a real
    // directory.
    std::error_code type_ec;
    const ListedEntry::Kind kind = !it->is_directory(type_ec) ? ListedEntry::Kind::Other
                                   : it->is_symlink(type_ec)  ? ListedEntry::Kind::LinkToDirectory
                                                              : ListedEntry::Kind::Directory;
    entries.push_back({it->path().filename().native(), kind});
  }
  if (ec) {
    return std::unexpected(ec);
  }
  return entries;
}

}  // namespace velmora::system
