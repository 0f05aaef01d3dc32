// The error of a failed lifecycle event.
//
// Built where a hook script fails (or its AppSpec cannot be loaded) and carried unchanged through
// the hook command and the dispatcher to the completion diagnostics, which send `to_json()` to
// the service. The numeric codes are part of that JSON form; the diagnostics use the codes this
// module never produces (Succeeded, ScriptExecutability, FailedAfterRestart) for their own cases.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::lifecycle_event {

enum class ErrorCode : int {
  Succeeded = 0,
  ScriptMissing = 1,
  ScriptExecutability = 2,
  ScriptTimedOut = 3,
  ScriptFailed = 4,
  UnknownError = 5,
  OutputsLeftOpen = 6,
  FailedAfterRestart = 7,
};

class ScriptError {
 public:
  // `script_name` is the script's location as the AppSpec writes it (empty when no script is
  // concerned); `log` the script run log's retained lines, each ending with a newline.
  ScriptError(ErrorCode error_code, std::string script_name, std::vector<std::string> log,
              std::string message);

  ErrorCode error_code() const { return error_code_; }
  const std::string& script_name() const { return script_name_; }
  const std::vector<std::string>& log() const { return log_; }
  const std::string& message() const { return message_; }

  // "{script_name}: {message}"
  std::string text() const;

  // {"error_code": n, "log": "<lines concatenated>", "message": "...", "script_name": "..."}
  // with the members in sorted order.
  nlohmann::json to_json() const;

  bool operator==(const ScriptError&) const = default;

 private:
  ErrorCode error_code_;
  std::string script_name_;
  std::vector<std::string> log_;
  std::string message_;
};

}  // namespace velmora::lifecycle_event
