// Fuzz target: the glob matcher of permissions patterns. The first line is the pattern, every
// further line a name to match.
#include <string>

#include "application_specification/permissions.h"
#include "fuzz_target.h"

using velmora::application_specification::GlobPattern;
using velmora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = velmora::fuzz::as_text(data, size);
  const std::size_t eol = text.find('\n');
  // Without a newline eol is npos and substr takes the whole text, so the entire input is the
  // pattern and no names follow.
  const std::string_view pattern_text = text.substr(0, eol);
  const GlobPattern pattern = GlobPattern::compile(pattern_text);
  require(pattern.as_str() == pattern_text, "a pattern keeps its text");
  // npos + 1 would wrap to 0 and give the pattern back as a name, hence the explicit test.
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  // The names "ab\n\nx" are tried as "ab", "" and "x": an empty line counts as a name, but a final
  // newline adds none.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view name = text.substr(0, end);
    const bool matched = pattern.matches(name);
    switch (pattern.form()) {
      case GlobPattern::Form::Any:
        require(matched, "the any form matches every name");
        break;
      case GlobPattern::Form::Literal:
        require(matched == (name == pattern_text), "a literal matches only itself");
        break;
      case GlobPattern::Form::Glob:
        // Checked one way only: a match implies a name without slashes, while a refusal is
        // accepted as it is.
        require(!matched || name.find_first_of("/\\") == std::string_view::npos,
                "a glob never matches a path");
        break;
    }
    // The same guard against wrapping lets the loop end after the last name.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return 0;
}
