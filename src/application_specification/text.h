// Splitting shared by the AppSpec readers.
#pragma once

#include <string_view>
#include <vector>

namespace velmora::application_specification {

// Splits at every `separator`; an empty text gives one empty piece.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace velmora::application_specification
