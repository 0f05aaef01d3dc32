/*
 * Reads JSON values without throwing on a missing key or an unexpected type, so that callers can
 * chain lookups and choose their own defaults or errors.
 */
#include "deployment_specification/json_keys.h"

#include <fmt/format.h>

namespace velmora::deployment_specification::detail {

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call.
  static const nlohmann::json null_value;
  if (!object.is_object()) {
    return null_value;
  }
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool is_given(const nlohmann::json& value) {
  if (value.is_null()) {
    return false;
  }
  if (value.is_string()) {
    return !value.get_ref<const std::string&>().empty();
  }
  if (value.is_array()) {
    return !value.empty();
  }
  // `false`, 0 and an empty object all end here and count as given.
  return true;
}

std::optional<std::string> string_value(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return value.get<std::string>();
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velmora::deployment_specification::detail
