// The one run path of the local commands (deploy-local, rollback): the lifecycle events of a
// prepared deployment, one by one through the command dispatcher under the group's lock, with
// the console's progress lines, a record of how each event went, and the group's history.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "host_command/command_dispatcher.h"
#include "host_command/command_error.h"
#include "host_command/deployment_archives.h"
#include "main/console.h"
#include "main/deploy_local.h"

namespace velmora::main {

struct EventRecord {
  std::string name;
  std::chrono::milliseconds duration{0};
  std::optional<host_command::CommandError> error;  // none when the event succeeded
};

struct RunRecord {
  int status = 0;                   // the process exit status
  std::string message;              // the failure's console line; empty after success
  std::vector<EventRecord> events;  // those that ran, in order
};

// The deployment root of `config` as local commands use it.
host_command::DeploymentArchives local_archives(const config::AgentConfig& config);

// The daemon's dispatcher for `deployment`, so a local run applies the same hardening as a
// deployment from the service; there is no update client here.
host_command::CommandDispatcher local_dispatcher(const config::AgentConfig& config,
                                                 const PreparedDeployment& deployment);

// Runs the deployment's events and prints their progress, then adds the outcome to the group's
// history once an event has run. The failure's line is left to the caller.
RunRecord run_local_deployment(const config::AgentConfig& config,
                               const PreparedDeployment& deployment, const Console& console);

}  // namespace velmora::main
