// The entries of one directory by name, for walks that need no more of each entry than its name
// and whether it leads to a directory: a listing of many thousand files then costs a name each,
// not a path object.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace velmora::system {

struct ListedEntry {
  enum class Kind { Other, Directory, LinkToDirectory };
  std::filesystem::path::string_type name;
  // An entry whose type cannot be found out is `Other`, as is a link to anything but a directory.
  Kind kind;
};

// The entries of `directory` (a link there is followed), without "." and "..", in the order the
// system lists them.
std::expected<std::vector<ListedEntry>, std::error_code> list_directory(
    const std::filesystem::path& directory);

}  // namespace velmora::system
