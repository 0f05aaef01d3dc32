// The worker: assembles the running agent from its configuration and runs the polling loop until
// shutdown.
//
// `run` is entered after logging has been initialised, on the thread that becomes the poller
// thread (the main thread in a console, the service body's thread under the service manager).
// Start-up steps that can fail for a while (instance metadata, the endpoint's TLS check) are tried
// again until they succeed or a stop is requested (see `StartupRetry`); a failure that waiting
// cannot heal (the on-premises file, a client that cannot be built from the configuration) is
// logged at ERROR and ends `run` without polling, with that line as its error, so that the
// process ends with a failure status. Nothing of the start-up is reported to the commands
// service.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_poller/command_thread_pool.h"
#include "config/agent_config.h"
#include "daemon/shutdown.h"
#include "system/clock.h"
#include "system/random.h"
#include "ulvax_clients/credentials.h"
#include "ulvax_clients/velmora_command_client.h"

namespace velmora::daemon {

// How `run` ended.
enum class WorkerExit {
  Finished,              // every command finished, or a stop came during start-up
  CommandsStillRunning,  // the shutdown timeout passed first; their hook scripts were ended
};

// Runs the agent until `shutdown` is set and running commands have finished (or the shutdown
// timeout has passed). While it waits for running commands after the stop, `on_stop_wait` (when
// set) hears the time left, at the start and every ten seconds. Start-up retries wait on `clock`
// with draws from `random`. The error is the line of a start-up failure that cannot heal.
std::expected<WorkerExit, std::string> run(
    const ShutdownFlag& shutdown, const config::AgentConfig& config,
    const command_poller::StopWaitObserver& on_stop_wait = {},
    system::Clock& clock = system::system_clock(),
    system::RandomSource& random = system::os_random());

// For a `run` that returned `CommandsStillRunning`: ends the process with `status` right away,
// after flushing the standard streams, without running static destructors, which the command
// threads still running could otherwise use after they are gone. Flush the agent log first.
[[noreturn]] void exit_leaving_commands(int status);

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
