// A mockable view of the process environment.
//
// Parts that must be testable without touching the real environment take an `EnvOps&`; the agent
// passes `SystemEnvOps`, tests a `MapEnvOps`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::system {

class EnvOps {
 public:
  virtual ~EnvOps() = default;
  // The variable's value; none when it is not set or its value is not valid Unicode (UTF-8).
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// Reads the process environment.
class SystemEnvOps final : public EnvOps {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

// A fixed set of variables, for tests.
class MapEnvOps final : public EnvOps {
 public:
  MapEnvOps() = default;
  explicit MapEnvOps(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// True when the two names mean the same variable: exactly equal on Linux, equal ignoring case on
// Windows, whose environment knows "Path" and "PATH" as one.
bool same_variable_name(std::string_view a, std::string_view b);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace velmora::system
