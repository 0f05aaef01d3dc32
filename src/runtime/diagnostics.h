// The diagnostics documents sent to the commands service with acknowledgements and completions.
//
// A completion document is compact JSON with exactly the members "error_code", "log", "message"
// and "script_name" in sorted order; the service shows it to the user as the outcome of the
// lifecycle event.
#pragma once

#include <string>
#include <string_view>

#include "lifecycle_event/script_error.h"

namespace velmora::runtime::diagnostics {

// Code 0; "Succeeded", or "Succeeded: {message}" when a message is given.
std::string success(std::string_view message);
// Code 5 with the error's display text.
std::string from_error(std::string_view error_text);
// The script error's own document: its code, script name, log and message.
std::string from_script_error(const lifecycle_event::ScriptError& error);
// Code 7; "Failed: {message}".
std::string from_failure_after_restart(std::string_view message);

// {"IsCommandNoop":true|false}
std::string acknowledgement(bool is_command_noop);

}  // namespace velmora::runtime::diagnostics
