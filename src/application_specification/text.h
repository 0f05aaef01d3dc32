// Splitting and character handling shared by the AppSpec readers.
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

// The number of characters of UTF-8 `text` (bytes that do not continue a multi-byte sequence).
inline std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

// The whole character that starts at `at`: one byte, or every byte of a multi-byte sequence.
inline std::string_view character_at(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    ++end;
  }
  return text.substr(at, end - at);
}

}  // namespace velmora::application_specification
