// Lexical path rules of the installer. Nothing here touches the file system.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::installer {

// A leading "~" becomes `home`; a component of n >= 3 dots becomes n - 1 ".." components; "."
// components and empty ones are dropped and ".." removes the ordinary component before it (a ".."
// with nothing to remove is kept). Equal results mean equal paths, component by component.
std::filesystem::path normalize_path(const std::filesystem::path& path,
                                     const std::filesystem::path& home);
// The same, giving `path` itself back when it is already normal (no copy of it is made).
std::filesystem::path normalize_path(std::filesystem::path&& path,
                                     const std::filesystem::path& home);

// Whether walking the components of `path` climbs above its own beginning: a name goes one level
// down, ".." one up (a run of n >= 3 dots n - 1 up, as normalization reads it); roots, drives and
// "." count nothing. Both "/" and "\" separate here, so Windows-style text is judged the same on
// every host.
bool climbs_above_root(std::string_view path);

// Whether `path` begins, component by component, with `prefix`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace velmora::installer
