#include "config/agent_config.h"

namespace velmora::config {

AgentConfig AgentConfig::defaults() {
  return AgentConfig{};
}

std::expected<AgentConfig, ConfigError> AgentConfig::load(
    const std::optional<std::filesystem::path>& /*path*/) {
  return defaults();
}

}  // namespace velmora::config
