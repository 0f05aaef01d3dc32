// Reading JSON from outside the agent without letting its shape decide our stack or memory.
//
// A document nested deeper than `kMaxJsonDepth` is refused at parse time, so nothing that later
// walks a parsed value recursively (copying, comparing, writing it back) can overflow the stack.
// `compact_prefix` writes a bounded prefix of a value's compact form without writing the rest.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ulvax::json {

// Far beyond any document the services or the agent's own files use (a handful of levels).
inline constexpr int kMaxJsonDepth = 64;

// The reader's message without nlohmann's "[json.exception.parse_error.101] " prefix.
std::string reader_message(const nlohmann::json::exception& e);

// "nesting deeper than 64 levels"
std::string too_deep_text();

// True when a parser callback at `depth` (the number of enclosing arrays and objects, as
// nlohmann's callback counts it) opens a container past the limit.
bool opens_too_deep(int depth, nlohmann::json::parse_event_t event);

// Parses `text`; fails with `reader_message` or `too_deep_text()`.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// The longest prefix of at most `max_bytes` bytes, ending on a character boundary, of what
// `value.dump(-1, ' ', false, error_handler_t::replace)` writes; the value of every object member
// whose key `redact` accepts is written as "REDACTED". Work and memory are bounded by `max_bytes`
// and the depth of `value`, not by its size.
std::string compact_prefix(const nlohmann::json& value, std::size_t max_bytes,
                           const std::function<bool(std::string_view key)>& redact = nullptr);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_on_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace ulvax::json
