/*
 * Builds the JSON texts in one call each, keeping no state: the plain completions share
 * `document`, which leaves log and script name empty, while a script error brings its own JSON.
 */
#include "runtime/diagnostics.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::runtime::diagnostics {
namespace {

std::string document(int error_code, std::string_view message) {
  // nlohmann::json keeps object members sorted, which is the order the service expects.
  nlohmann::json doc = {{"error_code", error_code},
                        {"log", ""},
                        {"message", std::string(message)},
                        {"script_name", ""}};
  // Indent -1 gives one compact line. The replace handler turns invalid UTF-8 into U+FFFD; the
  // default handler would throw, and error texts can carry such bytes.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string success(std::string_view message) {
  return document(
      0, message.empty() ? std::string("Succeeded") : fmt::format("Succeeded: {}", message));
}

std::string from_error(std::string_view error_text) {
  return document(5, error_text);
}

std::string from_script_error(const lifecycle_event::ScriptError& error) {
  return error.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string from_failure_after_restart(std::string_view message) {
  return document(7, fmt::format("Failed: {}", message));
}

std::string acknowledgement(bool is_command_noop) {
  return nlohmann::json{{"IsCommandNoop", is_command_noop}}.dump();
}

}  // namespace velmora::runtime::diagnostics
