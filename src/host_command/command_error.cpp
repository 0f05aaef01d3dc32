/*
 * Builds command errors from system error codes, with or without a path, and from script errors.
 */
#include "host_command/command_error.h"

namespace velmora::host_command {

CommandError CommandError::from_error_code(std::error_code error) {
  return CommandError(error.message());
}

CommandError CommandError::from_error_code(std::error_code error,
                                           const std::filesystem::path& path) {
  return CommandError(path.string() + ": " + error.message());
}

CommandError CommandError::from_script_error(lifecycle_event::ScriptError error) {
  // The message is taken first, because the next line moves the script error away.
  CommandError result(error.text());
  result.script_error_ = std::move(error);
  return result;
}

}  // namespace velmora::host_command
