/*
 * Turns a non-2xx reply into an Error whose kind callers can act on, and renders errors as text.
 * from_response() parses the body as JSON, takes the message and type name from it, and falls back
 * to quoting the body when they are absent. Quoted text that is not JSON first passes through the
 * UTF-8 helpers, so an arbitrary body still yields valid, bounded text.
 */
#include "velmora-commands/error.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ulvax/json_limits.h"

namespace velmora::commands {
namespace {

// Caps both the service's own message and any quoted body, so a large reply cannot swell an error.
constexpr std::size_t kMaxQuotedBytes = 512;
// Gives the json reference in from_response() something to bind to when parsing failed.
const nlohmann::json kNull;

constexpr std::array<std::string_view, 5> kThrottlingTypes = {
    "Throttling", "RequestThrottled", "ThrottlingException", "TooManyRequestsException",
    "RequestThrottledException"};

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it does not start with one.
std::size_t valid_sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80)
    return 1;
  std::size_t len = 0;
  // Only the second byte has a narrower range, and only after four leads: E0 and F0 exclude
  // overlong forms, ED excludes surrogates, and F4 excludes values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len)
    return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF))
      return 0;
  }
  return len;
}

// The body as UTF-8 text, each invalid byte sequence replaced by U+FFFD, decoded only as far as
// the first `max_bytes` bytes of the result (and a character more).
std::string decode_lossy(std::string_view body, std::size_t max_bytes) {
  std::string out;
  std::size_t i = 0;
  // Stops soon after the limit, so a huge body is not walked to its end. With a limit of 512 the
  // last append starts at 516 bytes or fewer and leaves at most 520.
  while (i < body.size() && out.size() <= max_bytes + 4) {
    const std::size_t len = valid_sequence_length(body.substr(i));
    if (len > 0) {
      out.append(body.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the lead byte and any continuation bytes that belonged to the broken sequence.
    ++i;
    // One broken sequence yields one replacement: E2 82 41 becomes U+FFFD followed by "A".
    while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80 &&
           valid_sequence_length(body.substr(i)) == 0) {
      ++i;
    }
  }
  return out;
}

// Decodes before cutting, since a replaced byte can grow to three and the limit applies to the
// result.
std::string quoted_text(std::string_view body) {
  return std::string(
      ulvax::json::truncate_on_char_boundary(decode_lossy(body, kMaxQuotedBytes), kMaxQuotedBytes));
}

}  // namespace

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ClientException:
      return "ClientException";
    case ErrorKind::ServerException:
      return "ServerException";
    case ErrorKind::Http:
      return "HttpError";
    case ErrorKind::Signing:
      return "SigningError";
    case ErrorKind::Deserialization:
      return "DeserializationError";
    case ErrorKind::Serialization:
      return "SerializationError";
    case ErrorKind::Network:
      return "NetworkError";
    case ErrorKind::Build:
      return "BuildError";
    case ErrorKind::Throttled:
      return "Throttled";
  }
  return "HttpError";
}

std::string Error::text() const {
  return fmt::format("{}: {}", kind_text(kind_), message_);
}

std::string Error::debug_string() const {
  return fmt::format("Error {{ kind: {}, message: {:?} }}", kind_text(kind_), message_);
}

// Classification goes from the strongest signal to the weakest: status 429, then a body that is
// not JSON, then a missing or non-string "__type", then the type name and message.
Error Error::from_response(int status, std::string_view body) {
  // A body nested too deeply to be walked safely is quoted as text.
  const auto parsed = ulvax::json::parse(body);
  const bool is_json = parsed.has_value();
  const nlohmann::json& json = is_json ? *parsed : kNull;

  std::optional<std::string> message;
  if (is_json && json.is_object()) {
    auto it = json.find("message");
    // "Message" is tried only when "message" is absent; a "message" that is not a string leaves no
    // message at all.
    if (it == json.end())
      it = json.find("Message");
    if (it != json.end() && it->is_string()) {
      message = std::string(ulvax::json::truncate_on_char_boundary(
          it->get_ref<const std::string&>(), kMaxQuotedBytes));
    }
  }

  // Tested before the body's form matters, so a 429 with an empty or HTML body is still Throttled.
  if (status == 429)
    return {ErrorKind::Throttled, message.value_or("Rate exceeded")};
  if (!is_json) {
    return {ErrorKind::Http, fmt::format("HTTP {}: {}", status, quoted_text(body))};
  }
  const std::string compact = ulvax::json::compact_prefix(json, kMaxQuotedBytes);
  const auto type_it = json.is_object() ? json.find("__type") : json.end();
  if (type_it == json.end() || !type_it->is_string()) {
    return {ErrorKind::Http, fmt::format("HTTP {}: {}", status, compact)};
  }

  std::string_view type_name = type_it->get_ref<const std::string&>();
  // Strips a namespace and a trailing qualifier: "a.b#ServerException:x" becomes
  // "ServerException". The view points into the parsed JSON, which lives until the return.
  if (const std::size_t hash = type_name.rfind('#'); hash != std::string_view::npos) {
    type_name = type_name.substr(hash + 1);
  }
  if (const std::size_t colon = type_name.find(':'); colon != std::string_view::npos) {
    type_name = type_name.substr(0, colon);
  }

  ErrorKind kind = ErrorKind::Http;
  // Throttling is tested before the exception names, so a ClientException whose message contains
  // "Rate exceeded" becomes Throttled.
  if (std::ranges::find(kThrottlingTypes, type_name) != kThrottlingTypes.end()) {
    kind = ErrorKind::Throttled;
  } else if (message && (message->find("Rate exceeded") != std::string::npos ||
                         message->find("rate exceeded") != std::string::npos)) {
    kind = ErrorKind::Throttled;
  } else if (type_name == "ClientException") {
    kind = ErrorKind::ClientException;
  } else if (type_name == "ServerException") {
    kind = ErrorKind::ServerException;
  }
  if (message)
    return {kind, std::move(*message)};
  // The status and type appear in the text only when the service gave no message.
  return {kind, fmt::format("HTTP {} [type={}]: {}", status, type_name, compact)};
}

}  // namespace velmora::commands
