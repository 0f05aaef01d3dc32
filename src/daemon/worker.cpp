#include "daemon/worker.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "command_poller/host_command_poller.h"
#include "command_poller/polling_client.h"
#include "config/region.h"
#include "deployment_specification/deployment_spec.h"
#include "host_command/command_dispatcher.h"
#include "host_command/deployment_archives.h"
#include "lifecycle_event/live_scripts.h"
#include "logging/log.h"
#include "runtime/command_processor.h"
#include "runtime/deployment_tracker.h"
#include "system/secure_files.h"
#include "system/secure_files_platform.h"
#include "ulvax_clients/bluvo_client.h"
#include "ulvax_clients/tls_check.h"
#include "velmora-commands/endpoint.h"

namespace velmora::daemon {
namespace {

constexpr auto kBridgeCheckInterval = std::chrono::milliseconds(200);

// Passes the process-wide flag to the poller's own flag. Detached: nothing waits for it.
void start_shutdown_bridge(ShutdownFlag process_flag,
                           std::shared_ptr<std::atomic<bool>> poller_flag) {
  try {
    std::thread([process_flag = std::move(process_flag), poller_flag = std::move(poller_flag)] {
      while (!process_flag.is_set()) {
        std::this_thread::sleep_for(kBridgeCheckInterval);
      }
      poller_flag->store(true);
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// The region and host identifier from the on-premises file, the environment or the instance
// metadata, whichever is needed; none after a logged failure.
std::optional<std::pair<std::string, std::string>> resolve_identity(
    const ulvax_clients::Credentials& credentials, bool disable_imds_v1) {
  std::string region = credentials.region;
  std::string host_identifier = credentials.iam_qrn;
  if (!region.empty() && !host_identifier.empty()) {
    return std::pair{region, host_identifier};
  }
  if (!region.empty()) {
    auto resolved = config::resolve_host_identifier(disable_imds_v1);
    if (!resolved) {
      logging::error(fmt::format("Failed to resolve host identifier: {}", resolved.error().text()));
      return std::nullopt;
    }
    logging::info(fmt::format("Resolved host identifier: {}", *resolved));
    return std::pair{region, *resolved};
  }
  if (!host_identifier.empty()) {
    auto resolved = config::resolve_region(disable_imds_v1);
    if (!resolved) {
      logging::error(fmt::format("Failed to resolve Ulvax region: {}", resolved.error().text()));
      return std::nullopt;
    }
    logging::info(fmt::format("Resolved region: {}", *resolved));
    return std::pair{*resolved, host_identifier};
  }
  auto resolved = config::resolve_region_and_host_identifier(disable_imds_v1);
  if (!resolved) {
    logging::error(
        fmt::format("Failed to resolve region/host identifier: {}", resolved.error().text()));
    return std::nullopt;
  }
  logging::info(fmt::format("Resolved region: {}", resolved->first));
  logging::info(fmt::format("Resolved host identifier: {}", resolved->second));
  return resolved.value();
}

// Configured seconds as milliseconds, saturating instead of overflowing.
std::chrono::milliseconds seconds_setting(std::uint64_t seconds) {
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()) / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMax)) * 1000);
}

}  // namespace

std::map<std::string, std::vector<std::string>> default_hook_mapping() {
  std::map<std::string, std::vector<std::string>> mapping;
  for (const char* event : {"ApplicationStop", "BeforeBlockTraffic", "AfterBlockTraffic",
                            "BeforeInstall", "AfterInstall", "ApplicationStart",
                            "BeforeAllowTraffic", "AfterAllowTraffic", "ValidateService"}) {
    mapping.emplace(event, std::vector<std::string>{event});
  }
  return mapping;
}

std::expected<std::shared_ptr<ulvax_clients::VelmoraCommandClient>,
              ulvax_clients::VelmoraClientError>
create_client_with_gate(const config::AgentConfig& config,
                        const ulvax_clients::Credentials& credentials,
                        std::chrono::milliseconds read_timeout,
                        std::shared_ptr<ulvax_clients::ThrottleGate> gate) {
  return ulvax_clients::VelmoraCommandClient::with_throttle_gate(
      credentials, config.use_fips_mode, config.enable_auth_policy, config.deploy_control_endpoint,
      read_timeout, config.proxy_uri, std::move(gate));
}

void exit_leaving_commands(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

WorkerExit run(const ShutdownFlag& shutdown, const config::AgentConfig& config,
               const command_poller::StopWaitObserver& on_stop_wait) {
  const unsigned long pid = system::platform::current_process_id();
  logging::info(fmt::format("Worker {} starting", pid));

  auto credentials = ulvax_clients::Credentials::load(config.on_premises_config_file);
  if (!credentials) {
    logging::error(
        fmt::format("Worker failed to resolve credentials: {}", credentials.error().text()));
    return WorkerExit::Finished;
  }
  auto identity = resolve_identity(*credentials, config.disable_imds_v1);
  if (!identity) {
    return WorkerExit::Finished;
  }
  const auto& [region, host_identifier] = *identity;
  // Every client below works in the resolved region.
  credentials->region = region;
  credentials->iam_qrn = host_identifier;

  const std::string endpoint = commands::endpoint::resolve(
      region, config.deploy_control_endpoint, config.use_fips_mode, config.enable_auth_policy);
  if (auto tls = ulvax_clients::verify_tls_connection(endpoint, config.proxy_uri); !tls) {
    logging::error(fmt::format("SSL validation failed for endpoint {}: {}", endpoint, tls.error()));
    return WorkerExit::Finished;
  }
  logging::info(fmt::format("TLS verification passed for {}", endpoint));

  auto gate = std::make_shared<ulvax_clients::ThrottleGate>();
  const auto read_timeout = seconds_setting(config.http_read_timeout);
  auto poll_client = create_client_with_gate(config, *credentials, read_timeout, gate);
  if (!poll_client) {
    logging::error(
        fmt::format("Worker failed to create Velmora client: {}", poll_client.error().text()));
    return WorkerExit::Finished;
  }
  auto processor_client = create_client_with_gate(config, *credentials, read_timeout, gate);
  if (!processor_client) {
    logging::error(fmt::format("Worker failed to create processor client: {}",
                               processor_client.error().text()));
    return WorkerExit::Finished;
  }

  const bool restrict_dirs = config.hardening.restrict_agent_dir_permissions;
  auto archives = std::make_shared<const host_command::DeploymentArchives>(
      host_command::DeploymentArchives(config.root_dir, config.root_dir / "deployment-instructions",
                                       config.max_revisions)
          .with_restrict_permissions(restrict_dirs));

  ulvax_clients::BluvoClientConfig bluvo_config;
  bluvo_config.proxy_uri = config.proxy_uri;
  if (config.log_ulvax_wire) {
    bluvo_config.wire_log_dir = config.log_dir;
  }
  bluvo_config.program_name = config.program_name;
  bluvo_config.use_fips = config.use_fips_mode;
  auto bundle_client = ulvax_clients::BluvoClient::create(*credentials, bluvo_config);
  if (!bundle_client) {
    logging::error(
        fmt::format("Worker failed to create Bluvo client: {}", bundle_client.error().text()));
    return WorkerExit::Finished;
  }
  auto update_client = ulvax_clients::BluvoClient::create(*credentials, bluvo_config);
  if (!update_client) {
    logging::error(fmt::format("Worker failed to create update Bluvo client: {}",
                               update_client.error().text()));
    return WorkerExit::Finished;
  }

  auto shared_config = std::make_shared<const config::AgentConfig>(config);
  auto dispatcher = std::make_shared<const host_command::CommandDispatcher>(
      host_command::CommandDispatcher::create(
          archives, std::shared_ptr<const ulvax_clients::BluvoClient>(std::move(*bundle_client)),
          default_hook_mapping(), region, std::move(*update_client), shared_config));

  const auto tracking_dir = config.root_dir / config.ongoing_deployment_tracking;
  const auto make_tracker = [&] {
    return std::make_shared<runtime::FileBasedDeploymentTracker>(
        tracking_dir, runtime::FileBasedDeploymentTracker::kDefaultStaleAge,
        std::make_shared<system::WindowsFileOperations>(), restrict_dirs);
  };
  auto processor = std::make_shared<const runtime::CommandProcessor>(
      *processor_client, dispatcher, make_tracker(), host_identifier,
      [](std::string_view format, std::string_view payload) {
        return deployment_specification::DeploymentSpec::parse(format, payload);
      });

  auto poller_flag = std::make_shared<std::atomic<bool>>(false);
  start_shutdown_bridge(shutdown, poller_flag);

  command_poller::HostCommandPoller poller(
      std::make_shared<command_poller::VelmoraPollingClient>(*poll_client), processor,
      make_tracker(), host_identifier, poller_flag);
  poller.with_poll_interval(seconds_setting(config.wait_between_runs))
      .with_shutdown_timeout(seconds_setting(config.kill_agent_max_wait_time_seconds));
  poller.with_stop_wait_observer(on_stop_wait);
  if (config.enable_command_port) {
    poller.with_inject_dir(config.pid_dir);
  }

  logging::info(fmt::format("Worker {} entering polling loop", pid));
  const bool finished = poller.start();
  if (!finished) {
    // Given up on: their scripts must not go on changing the host after the agent has gone and
    // crash recovery has reported them failed.
    logging::warn("Ending the hook scripts of the commands still running");
    lifecycle_event::terminate_all_scripts();
  }
  logging::info(fmt::format("Worker {} shutting down", pid));
  return finished ? WorkerExit::Finished : WorkerExit::CommandsStillRunning;
}

}  // namespace velmora::daemon
