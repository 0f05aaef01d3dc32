#include "config/platform_base.h"

namespace velmora::config {

std::filesystem::path platform_program_data() {
  return "C:\\ProgramData";
}

}  // namespace velmora::config
