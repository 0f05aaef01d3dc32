// The "Install" host command: loads the AppSpec of the deployment's unpacked revision, checks its
// lifecycle events, runs the installer and records the deployment as the group's last successful
// one. Runs on the command thread; shares the archives and configuration read-only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "host_command/command_dispatcher.h"
#include "host_command/deployment_archives.h"

namespace velmora::host_command {

class InstallCommand final : public InstallHandler {
 public:
  // `hook_command_names`: the keys of the hook mapping; `default_lifecycle_events`: the standard
  // host command names.
  InstallCommand(std::vector<std::string> hook_command_names,
                 std::vector<std::string> default_lifecycle_events,
                 std::shared_ptr<const DeploymentArchives> archives,
                 std::shared_ptr<const config::AgentConfig> config);

  // Stops at the first failure, leaving what was done before in place.
  std::expected<void, CommandError> execute(const DeploymentSpec& spec) override;

 private:
  std::vector<std::string> hook_command_names_;
  std::vector<std::string> default_lifecycle_events_;
  std::shared_ptr<const DeploymentArchives> archives_;
  std::shared_ptr<const config::AgentConfig> config_;
};

}  // namespace velmora::host_command
