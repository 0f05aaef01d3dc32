#include "ulvax/json_limits.h"

#include <vector>

#include <fmt/format.h>

namespace ulvax::json {
namespace {

using nlohmann::json;

std::string dump_scalar(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A string's JSON form, of which only the first `max_bytes` bytes will be kept. Every input byte
// yields at least one output byte, so input beyond `max_bytes` (plus the bytes of a character
// that starts before it) cannot show in the kept part.
std::string dump_string_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes + 4) {
    text = text.substr(0, max_bytes + 4);
  }
  return dump_scalar(json(std::string(text)));
}

}  // namespace

std::string reader_message(const json::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (what.starts_with('[')) {
    if (const std::size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return std::string(what);
}

std::string too_deep_text() {
  return fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
}

bool opens_too_deep(int depth, json::parse_event_t event) {
  return (event == json::parse_event_t::object_start ||
          event == json::parse_event_t::array_start) &&
         depth >= kMaxJsonDepth;
}

std::expected<json, std::string> parse(std::string_view text) {
  bool too_deep = false;
  // Discarding the deep value keeps the parser's own bookkeeping flat; the parse then fails.
  const json::parser_callback_t guard = [&too_deep](int depth, json::parse_event_t event, json&) {
    if (opens_too_deep(depth, event)) {
      too_deep = true;
    }
    return !too_deep;
  };
  try {
    json value = json::parse(text, guard);
    if (too_deep) {
      return std::unexpected(too_deep_text());
    }
    return value;
  } catch (const json::exception& e) {
    if (too_deep) {
      return std::unexpected(too_deep_text());
    }
    return std::unexpected(reader_message(e));
  }
}

std::string compact_prefix(const json& value, std::size_t max_bytes,
                           const std::function<bool(std::string_view key)>& redact) {
  struct Frame {
    const json* node;
    json::const_iterator next;
  };
  std::string out;
  std::vector<Frame> stack;
  const auto open = [&](const json& node) {
    if (node.is_string()) {
      out += dump_string_prefix(node.get_ref<const std::string&>(), max_bytes);
    } else if (!node.is_structured()) {
      out += dump_scalar(node);
    } else if (node.empty()) {
      out += node.is_object() ? "{}" : "[]";
    } else {
      out += node.is_object() ? '{' : '[';
      stack.push_back({&node, node.cbegin()});
    }
  };
  static const json kRedacted = "REDACTED";
  open(value);
  while (!stack.empty() && out.size() <= max_bytes) {
    Frame& top = stack.back();
    if (top.next == top.node->cend()) {
      out += top.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.node->cbegin()) {
      out += ',';
    }
    const json* child = &*top.next;
    if (top.node->is_object()) {
      const std::string& key = top.next.key();
      out += dump_string_prefix(key, max_bytes);
      out += ':';
      if (redact && redact(key)) {
        child = &kRedacted;
      }
    }
    ++top.next;
    open(*child);  // may grow the stack: `top` is not used after this
  }
  return std::string(truncate_on_char_boundary(out, max_bytes));
}

std::string_view truncate_on_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::size_t end = max_bytes;
  // A continuation byte at the cut means the cut falls inside a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace ulvax::json
