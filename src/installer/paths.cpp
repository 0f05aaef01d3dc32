#include "installer/paths.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::installer {

namespace {

// 0 for a text that is not a run of three or more dots, else the number of levels it climbs.
template <typename Text>
std::size_t multi_dot_levels(const Text& name) {
  if (name.size() < 3 || std::any_of(name.begin(), name.end(), [](auto c) { return c != '.'; })) {
    return 0;
  }
  return name.size() - 1;
}

// Whether normalizing `path` would give back the same text: every path the planner derives from a
// normalized directory and a listed name is of this kind, and the check costs one pass over the
// text instead of a path object per component. Only where "/" is the one separator; elsewhere the
// rebuilt path can differ in its separators alone.
bool already_normal(std::basic_string_view<std::filesystem::path::value_type> text) {
  using Char = std::filesystem::path::value_type;
  constexpr Char kSlash = '/';
  if constexpr (std::filesystem::path::preferred_separator != kSlash) {
    return false;
  }
  std::size_t start = text.starts_with(kSlash) ? 1 : 0;
  if (start == 1 && text.size() == 1) {
    return true;
  }
  while (start < text.size()) {
    std::size_t end = text.find(kSlash, start);
    if (end == text.npos) {
      end = text.size();
    }
    const auto name = text.substr(start, end - start);
    // Empty names, ".", ".." and longer runs of dots all change; so does a leading "~".
    const bool dots = std::all_of(name.begin(), name.end(), [](Char c) { return c == '.'; });
    if (dots || (start == 0 && name.size() == 1 && name[0] == '~') || end == text.size() - 1) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::filesystem::path::string_type normalize_path(std::filesystem::path::string_type&& path,
                                                  const std::filesystem::path& home) {
  if (already_normal(path)) {
    return std::move(path);
  }
  return normalize_path(std::filesystem::path(path), home).native();
}

std::filesystem::path normalize_path(const std::filesystem::path& path,
                                     const std::filesystem::path& home) {
  if (already_normal(path.native())) {
    return path;
  }
  std::vector<std::filesystem::path> parts;
  bool first = true;
  for (const std::filesystem::path& component : path) {
    if (first && component == "~" && !home.empty()) {
      for (const std::filesystem::path& h : home) {
        parts.push_back(h);
      }
    } else if (std::size_t levels = multi_dot_levels(component.native()); levels != 0) {
      parts.insert(parts.end(), levels, std::filesystem::path(".."));
    } else {
      parts.push_back(component);
    }
    first = false;
  }
  std::vector<std::filesystem::path> kept;
  kept.reserve(parts.size());
  for (std::filesystem::path& component : parts) {
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == ".." && !kept.empty() && kept.back() != ".." && !kept.back().has_root_path()) {
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(component));
  }
  std::filesystem::path result;
  for (const std::filesystem::path& component : kept) {
    result /= component;
  }
  return result;
}

bool climbs_above_root(std::string_view path) {
  long level = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view name = path.substr(start, end - start);
    const bool drive = start == 0 && name.size() == 2 && name[1] == ':';
    if (name == "..") {
      --level;
    } else if (std::size_t levels = multi_dot_levels(name); levels != 0) {
      level -= static_cast<long>(levels);
    } else if (!name.empty() && name != "." && !drive) {
      ++level;
    }
    if (level < 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool starts_with_components(const std::filesystem::path& path,
                            const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (const std::filesystem::path& component : prefix) {
    if (component.empty()) {
      continue;
    }
    while (p != path.end() && p->empty()) {
      ++p;
    }
    if (p == path.end() || *p != component) {
      return false;
    }
    ++p;
  }
  return true;
}

}  // namespace velmora::installer
