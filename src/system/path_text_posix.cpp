/*
 * The native path encoding on POSIX is plain bytes, so text passes through unconverted and no
 * component is reported.
 */
#include "system/path_text.h"

namespace velmora::system {

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string utf8_text(const std::filesystem::path& path) {
  return path.native();
}

std::optional<std::string> unkeepable_component(std::string_view) {
  return std::nullopt;
}

}  // namespace velmora::system
