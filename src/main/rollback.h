// `velmora-agent rollback`: deploys a group's last good revision again, from the copy retention
// keeps on this host, through the same run as deploy-local.
#pragma once

#include <expected>

#include "config/agent_config.h"
#include "main/cli.h"
#include "main/console.h"
#include "main/deploy_local.h"

namespace velmora::main {

// The deployment of the revision the group's history names as the rollback target (the newest
// that succeeded before the group's most recent deployment); status 1 when there is none or its
// copy is gone, 2 for an unusable group name.
std::expected<PreparedDeployment, Failure> prepare_rollback(const config::AgentConfig& config,
                                                            const Rollback& options);

// Returns the process exit status, as `run_deploy_local`.
int run_rollback(const config::AgentConfig& config, const Rollback& options,
                 const Streams& streams);

}  // namespace velmora::main
