#include "config/platform_base.h"

namespace velmora::config {

// Stands in for C:\ProgramData on hosts without one.
std::filesystem::path platform_program_data() {
  return "/opt";
}

std::filesystem::path platform_agent_tree(const std::filesystem::path& root_dir) {
  return root_dir;
}

}  // namespace velmora::config
