// The worker: assembles the running agent from its configuration and runs the polling loop until
// shutdown.
//
// `run` is entered after logging has been initialised, on the thread that becomes the poller
// thread (the main thread in a console, the service body's thread under the service manager). A
// start-up failure is logged at ERROR and ends `run` without polling; nothing is reported to the
// commands service and nothing retries it.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "daemon/shutdown.h"
#include "ulvax_clients/credentials.h"
#include "ulvax_clients/velmora_command_client.h"

namespace velmora::daemon {

// Runs the agent until `shutdown` is set and running commands have finished (or the shutdown
// timeout has passed), or returns early after a fatal start-up error.
void run(const ShutdownFlag& shutdown, const config::AgentConfig& config);

// Ties the worker's life to the process that started it: on POSIX the worker gets SIGTERM (and so
// shuts down cleanly) when its parent dies. Does nothing on Windows. Call before `run`.
void bind_lifetime_to_parent();

// The hook events each lifecycle host command runs: every lifecycle event name maps to itself.
// DownloadBundle, Install and UpdateDeploymentAgent are the dispatcher's own and not listed.
std::map<std::string, std::vector<std::string>> default_hook_mapping();

// A commands client on the shared `gate`, configured from `config` ("use_fips_mode",
// "enable_auth_policy", "deploy_control_endpoint", "proxy_uri") with a copy of `credentials`.
std::expected<std::shared_ptr<ulvax_clients::VelmoraCommandClient>,
              ulvax_clients::VelmoraClientError>
create_client_with_gate(const config::AgentConfig& config,
                        const ulvax_clients::Credentials& credentials,
                        std::chrono::milliseconds read_timeout,
                        std::shared_ptr<ulvax_clients::ThrottleGate> gate);

}  // namespace velmora::daemon
