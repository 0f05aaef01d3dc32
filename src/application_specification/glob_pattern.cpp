// A small shell-style glob: "*", "?", bracket classes ("[a-z]", "[!x]", "[^x]"), brace
// alternatives ("{a,b{c,d}}") and "\" escapes. Braces are expanded at compile time into
// alternatives (bounded), and each alternative is matched without recursion, so matching costs at
// most name length times pattern length per alternative.
#include <algorithm>
#include <bitset>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "application_specification/permissions.h"

namespace velmora::application_specification {

namespace {

// More alternatives than this (e.g. "{a,b}{a,b}..." repeated) are refused; the text then falls
// back to a literal.
constexpr std::size_t kMaxAlternatives = 256;
// Expansion recurses once per brace group; longer or brace-heavier texts are taken literally.
constexpr std::size_t kMaxGlobLength = 4096;
constexpr std::ptrdiff_t kMaxBraces = 64;

struct Star {};
struct AnyChar {};
struct CharClass {
  std::bitset<256> members;
};

using Token = std::variant<char, Star, AnyChar, CharClass>;
using Alternative = std::vector<Token>;

// Returns the index one past the closing bracket, or npos when the class is not closed.
std::size_t parse_class(std::string_view text, std::size_t open, CharClass& out) {
  std::size_t i = open + 1;
  bool negate = false;
  if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
    negate = true;
    ++i;
  }
  bool first = true;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == ']' && !first) {
      if (negate) {
        out.members.flip();
      }
      return i + 1;
    }
    first = false;
    if (c == '\\' && i + 1 < text.size()) {
      ++i;
      c = static_cast<unsigned char>(text[i]);
    }
    if (i + 2 < text.size() && text[i + 1] == '-' && text[i + 2] != ']') {
      auto hi = static_cast<unsigned char>(text[i + 2]);
      if (hi < c) {
        return std::string_view::npos;
      }
      for (unsigned v = c; v <= hi; ++v) {
        out.members.set(v);
      }
      i += 3;
      continue;
    }
    out.members.set(c);
    ++i;
  }
  return std::string_view::npos;
}

// Expands braces into plain alternatives (texts still holding "*", "?" and classes). Returns
// false when braces are unbalanced or the expansion grows too large.
bool expand_braces(std::string_view text, std::vector<std::string>& out) {
  // Find the first top-level "{" outside a class, honouring escapes.
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '[') {
      CharClass ignored;
      std::size_t end = parse_class(text, i, ignored);
      if (end != std::string_view::npos) {
        i = end - 1;
      }
    } else if (text[i] == '{') {
      open = i;
      break;
    } else if (text[i] == '}') {
      return false;
    }
  }
  if (open == std::string_view::npos) {
    if (out.size() >= kMaxAlternatives) {
      return false;
    }
    out.emplace_back(text);
    return true;
  }
  // Split the brace body at top-level commas.
  std::vector<std::string_view> options;
  int depth = 0;
  std::size_t start = open + 1;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0) {
        options.push_back(text.substr(start, i - start));
        close = i;
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      options.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (close == std::string_view::npos) {
    return false;
  }
  std::string_view prefix = text.substr(0, open);
  std::string_view suffix = text.substr(close + 1);
  for (std::string_view option : options) {
    std::string combined;
    combined.reserve(prefix.size() + option.size() + suffix.size());
    combined.append(prefix).append(option).append(suffix);
    if (!expand_braces(combined, out)) {
      return false;
    }
  }
  return true;
}

bool tokenize(std::string_view text, Alternative& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        return false;
      }
      out.emplace_back(text[++i]);
    } else if (c == '*') {
      if (out.empty() || !std::holds_alternative<Star>(out.back())) {
        out.emplace_back(Star{});
      }
    } else if (c == '?') {
      out.emplace_back(AnyChar{});
    } else if (c == '[') {
      CharClass cls;
      std::size_t end = parse_class(text, i, cls);
      if (end == std::string_view::npos) {
        return false;
      }
      out.emplace_back(cls);
      i = end - 1;
    } else if (c == '{' || c == '}' || c == ',') {
      // Braces are gone after expansion; a leftover one means unbalanced input. Commas are only
      // special inside braces.
      if (c != ',') {
        return false;
      }
      out.emplace_back(c);
    } else {
      out.emplace_back(c);
    }
  }
  return true;
}

bool token_accepts(const Token& token, char c) {
  if (const char* literal = std::get_if<char>(&token)) {
    return *literal == c;
  }
  if (std::holds_alternative<AnyChar>(token)) {
    return true;
  }
  return std::get<CharClass>(token).members.test(static_cast<unsigned char>(c));
}

// Iterative matching with one backtrack point (the last star): no exponential blow-up.
bool match_alternative(const Alternative& pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star_p = std::string_view::npos;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && std::holds_alternative<Star>(pattern[p])) {
      star_p = p++;
      star_n = n;
    } else if (p < pattern.size() && token_accepts(pattern[p], name[n])) {
      ++p;
      ++n;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && std::holds_alternative<Star>(pattern[p])) {
    ++p;
  }
  return p == pattern.size();
}

}  // namespace

struct CompiledGlob {
  std::vector<Alternative> alternatives;
};

GlobPattern GlobPattern::compile(std::string_view text) {
  if (text == "**") {
    return any();
  }
  if (text.find('*') == std::string_view::npos) {
    return GlobPattern(Form::Literal, std::string(text));
  }
  if (text.size() > kMaxGlobLength || std::count(text.begin(), text.end(), '{') > kMaxBraces) {
    return GlobPattern(Form::Literal, std::string(text));
  }
  std::vector<std::string> expanded;
  auto compiled = std::make_shared<CompiledGlob>();
  bool ok = expand_braces(text, expanded);
  for (std::size_t i = 0; ok && i < expanded.size(); ++i) {
    Alternative alternative;
    ok = tokenize(expanded[i], alternative);
    compiled->alternatives.push_back(std::move(alternative));
  }
  if (!ok) {
    return GlobPattern(Form::Literal, std::string(text));
  }
  GlobPattern pattern(Form::Glob, std::string(text));
  pattern.compiled_ = std::move(compiled);
  return pattern;
}

bool GlobPattern::matches(std::string_view name) const {
  switch (form_) {
    case Form::Any:
      return true;
    case Form::Literal:
      return name == text_;
    case Form::Glob:
      break;
  }
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return false;
  }
  for (const Alternative& alternative : compiled_->alternatives) {
    if (match_alternative(alternative, name)) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::application_specification
