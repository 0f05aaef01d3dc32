#include "config/platform_base.h"

namespace velmora::config {

std::filesystem::path platform_program_data() {
  return "C:\\ProgramData";
}

// Only the default layout's vendor folder: a base directory configured elsewhere may stand in a
// folder that is not the agent's to narrow (a drive root).
std::filesystem::path platform_agent_tree(const std::filesystem::path& root_dir) {
  const std::filesystem::path vendor = root_dir.parent_path();
  return vendor.filename() == L"Tandrel" ? vendor : root_dir;
}

}  // namespace velmora::config
