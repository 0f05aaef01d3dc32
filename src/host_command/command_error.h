// The error of a host command as the command processor reports it: a message, and for a failed
// lifecycle event the script runner's error record, kept so that its error code reaches the
// completion diagnostics.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "lifecycle_event/script_error.h"

namespace velmora::host_command {

class CommandError {
 public:
  explicit CommandError(std::string message) : message_(std::move(message)) {}
  // A file-system or process error, rendered with the system's text.
  static CommandError from_error_code(std::error_code error);
  // A file-system error on `path`: "{path}: {system text}".
  static CommandError from_error_code(std::error_code error, const std::filesystem::path& path);
  // A failed lifecycle event; the message is the script error's text.
  static CommandError from_script_error(lifecycle_event::ScriptError error);

  const std::string& message() const { return message_; }
  // The script error record when the command failed in a hook script, else null.
  const lifecycle_event::ScriptError* script_error() const {
    return script_error_ ? &*script_error_ : nullptr;
  }

 private:
  std::string message_;
  std::optional<lifecycle_event::ScriptError> script_error_;
};

}  // namespace velmora::host_command
