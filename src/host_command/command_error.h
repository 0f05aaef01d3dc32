// The error of a host command as the command processor reports it: a message, and for a failed
// lifecycle event the script runner's error record, kept so that its error code reaches the
// completion diagnostics.
#pragma once

#include <string>
#include <system_error>

namespace velmora::host_command {

class CommandError {
 public:
  explicit CommandError(std::string message) : message_(std::move(message)) {}
  // A file-system or process error, rendered with the system's text.
  static CommandError from_error_code(std::error_code error);

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace velmora::host_command
