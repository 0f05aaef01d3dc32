// The dispatcher the agent builds from its configuration, wired to the real handlers.
#include <gtest/gtest.h>

#include "config/agent_config.h"
#include "host_command/command_dispatcher.h"
#include "host_command/commands/install_script_process.h"
#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Points every directory of the default configuration into the temporary one, so the real handlers
// leave the host's own paths alone. Both null arguments leave the dispatcher without those
// collaborators, which is why an update here can only end in an error.
CommandDispatcher agent_dispatcher(const TempDir& dir, HookMapping mapping) {
  auto config = std::make_shared<config::AgentConfig>(config::AgentConfig::defaults());
  config->root_dir = dir / "root";
  config->log_dir = dir / "log";
  config->pid_dir = dir / "state";
  config->enable_deployments_log = false;
  auto archives = std::make_shared<const DeploymentArchives>(
      config->root_dir, config->root_dir / "deployment-instructions", config->max_revisions);
  return CommandDispatcher::create(archives, nullptr, std::move(mapping), "eu-west-1", nullptr,
                                   config);
}

DeploymentSpec spec() {
  DeploymentSpec s;
  s.deployment_group_id = "g";
  s.deployment_id = "d-1";
  return s;
}

TEST(AgentDispatcher, RoutesToTheRealHandlers) {
  TempDir dir;
  // BeforeInstall is mapped to an empty script list: the event is known but has nothing to run.
  CommandDispatcher dispatcher = agent_dispatcher(dir, {{"BeforeInstall", {}}});

  auto update = dispatcher.execute_command("UpdateDeploymentAgent", spec());
  ASSERT_FALSE(update);
  // Windows refuses the update before anything else.
  EXPECT_EQ(update.error().message(),
            self_update_refusal().value_or("Bluvo client not configured for agent update"));
  // The update fails before any group directory is made.
  EXPECT_FALSE(fs::exists(dir / "root" / "g"));

  // An event without scripts succeeds with no output lines, and is reported as a no-op.
  EXPECT_EQ(dispatcher.execute_command("BeforeInstall", spec()), std::vector<std::string>{});
  EXPECT_TRUE(dispatcher.is_noop("BeforeInstall", spec()));

  // An event missing from the mapping is an error, unlike one mapped to no scripts.
  auto unknown = dispatcher.execute_command("AfterInstall", spec());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unsupported command type: AfterInstall");
  EXPECT_TRUE(fs::is_directory(dir / "root" / "g" / "d-1"));
}

}  // namespace
}  // namespace velmora::host_command
