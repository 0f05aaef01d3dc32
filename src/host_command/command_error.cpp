#include "host_command/command_error.h"

namespace velmora::host_command {

CommandError CommandError::from_error_code(std::error_code error) {
  return CommandError(error.message());
}

}  // namespace velmora::host_command
