#include "config/platform_base.h"

namespace velmora::config {

// Stands in for C:\ProgramData on hosts without one.
std::filesystem::path platform_program_data() {
  return "/opt";
}

}  // namespace velmora::config
