#include <fmt/format.h>

#include "config/agent_config.h"
#include "main/platform_texts.h"

namespace velmora::main {

PlatformTexts platform_texts() {
  // The values the configuration's defaults come from, so the help names what the agent uses.
  const config::AgentConfig defaults = config::AgentConfig::defaults();
  return {
      fmt::format("Configuration: {}\n"
                  "Logs:          {}/\n"
                  "State:         {}/",
                  config::paths::config_file().string(), defaults.log_dir.string(),
                  defaults.root_dir.string()),
      "Install the agent as a system service",
      "Uninstall the agent system service",
      "Internal: run as a system service (invoked by systemd)",
  };
}

}  // namespace velmora::main
