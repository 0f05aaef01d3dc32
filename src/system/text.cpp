/*
 * Finds the first and last non-blank characters and returns the view between them, which still
 * points into the caller's text.
 */
#include "system/text.h"

namespace velmora::system {

std::string_view trim_whitespace(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace velmora::system
