/*
 * Holds the details of a failed event and renders them on demand as short text or as JSON, leaving
 * the stored members unchanged.
 */
#include "lifecycle_event/script_error.h"

#include <utility>

namespace velmora::lifecycle_event {

ScriptError::ScriptError(ErrorCode error_code, std::string script_name,
                         std::vector<std::string> log, std::string message)
    : error_code_(error_code),
      script_name_(std::move(script_name)),
      log_(std::move(log)),
      message_(std::move(message)) {}

std::string ScriptError::text() const {
  return script_name_ + ": " + message_;
}

nlohmann::json ScriptError::to_json() const {
  std::string joined;
  for (const std::string& line : log_) {
    joined += line;
  }
  nlohmann::json out = nlohmann::json::object();
  // Written as the enum's number, so renumbering an ErrorCode value changes the JSON that
  // receivers see.
  out["error_code"] = static_cast<int>(error_code_);
  out["log"] = std::move(joined);
  out["message"] = message_;
  out["script_name"] = script_name_;
  return out;
}

}  // namespace velmora::lifecycle_event
