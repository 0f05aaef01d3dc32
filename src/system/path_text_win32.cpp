/*
 * Converts between UTF-8 text and the wide paths of Windows, and finds the first element of a
 * slash-separated path that Windows would not keep as written. Such an element ends in a dot or a
 * blank, or names a device.
 */
#include "system/path_text.h"

#include <array>

#include "system/wide_text.h"

namespace velmora::system {

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(widen(text));
}

std::string utf8_text(const std::filesystem::path& path) {
  return narrow_lossy(path.native());
}

namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only `name` is folded, so `upper_name` must already be upper case. Checking the sizes first
// keeps both indexes in range.
bool equals_upper(std::string_view name, std::string_view upper_name) {
  if (name.size() != upper_name.size())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (upper(name[i]) != upper_name[i])
      return false;
  }
  return true;
}

bool is_device_name(std::string_view element) {
  // The part before the first dot decides, blanks before the dot ignored: "aux.txt", "nul .x".
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ')
    stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (const std::string_view device : kPlain) {
    if (equals_upper(stem, device))
      return true;
  }
  // COM1-COM9 and LPT1-LPT9, also with the superscript digits ¹ ² ³.
  for (const std::string_view prefix : {"COM", "LPT"}) {
    // At least one byte must follow the prefix: "com1" leaves "1" and matches, "COM10" leaves "10"
    // and does not.
    if (stem.size() < 4 || !equals_upper(stem.substr(0, 3), prefix))
      continue;
    const std::string_view digit = stem.substr(3);
    if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
        digit == "\xC2\xB2" || digit == "\xC2\xB3") {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> unkeepable_component(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    // npos + 1 wraps to 0, so without the separate case the last element would be examined for
    // ever.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // "." and ".." have to be skipped before the trailing-dot test, which would otherwise return
    // them. Empty elements come from leading, doubled or trailing slashes.
    if (element.empty() || element == "." || element == "..")
      continue;
    if (element.back() == '.' || element.back() == ' ' || is_device_name(element))
      return std::string(element);
  }
  return std::nullopt;
}

}  // namespace velmora::system
