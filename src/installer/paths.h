// Lexical path rules of the installer. Nothing here touches the file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora::installer {

// A leading "~" becomes `home`; a component of n >= 3 dots becomes n - 1 ".." components; "."
// components and empty ones are dropped and ".." removes the ordinary component before it (a ".."
// with nothing to remove is kept). Equal results mean equal paths, component by component.
std::filesystem::path normalize_path(const std::filesystem::path& path,
                                     const std::filesystem::path& home);
// The same for a path kept as its native text, giving `path` itself back when it is already normal
// (no path object is made for it then).
std::filesystem::path::string_type normalize_path(std::filesystem::path::string_type&& path,
                                                  const std::filesystem::path& home);

// The text of a path kept as native text, as `path::string()` gives it: on Linux the text itself,
// with no copy made.
template <typename Native>
decltype(auto) path_string(const Native& native) {
  if constexpr (std::is_same_v<Native, std::string>) {
    return (native);
  } else {
    return std::filesystem::path(native).string();
  }
}

// Whether walking the components of `path` climbs above its own beginning: a name goes one level
// down, ".." one up (a run of n >= 3 dots n - 1 up, as normalization reads it); roots, drives and
// "." count nothing. Both "/" and "\" separate here, so Windows-style text is judged the same on
// every host.
bool climbs_above_root(std::string_view path);

// Whether `path` begins, component by component, with `prefix`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace velmora::installer
