/*
 * Reads variables with getenv, copying the name first because a string_view need not be
 * null-terminated, and compares names byte for byte.
 */
#include "system/env_ops.h"

#include <cstdlib>

namespace velmora::system {

std::optional<std::string> SystemEnvOps::get(std::string_view name) const {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr)
    return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text))
    return std::nullopt;
  return text;
}

bool same_variable_name(std::string_view a, std::string_view b) {
  return a == b;
}

}  // namespace velmora::system
