// Key lookup in a specification document with its notion of a "given" key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::deployment_specification::detail {

// The value under `key`, or null when `object` is not an object or lacks the key.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);

// Present, not null, and not an empty string or array; any boolean, number or object counts.
bool is_given(const nlohmann::json& value);

// The value when it is a JSON string.
std::optional<std::string> string_value(const nlohmann::json& value);

// A string rendered in double quotes with special characters backslash-escaped, as messages
// quote outside values.
std::string quoted(std::string_view text);

}  // namespace velmora::deployment_specification::detail
