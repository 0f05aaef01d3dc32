/*
 * Brings the agent up, runs its polling loop and winds it down. `run` loads the credentials,
 * resolves region and host identifier, checks TLS to the commands endpoint, builds the clients,
 * dispatcher and processor from the results, and then blocks in the poller. Steps that may heal
 * with time go through `StartupRetry`, which ends early on a stop request; other start-up failures
 * end `run` with a logged reason. One status recorder is shared by the polling client and the
 * dispatcher, and a bridge thread carries the process-wide stop flag to the poller.
 */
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
#include "daemon/agent_status.h"
#include "daemon/startup_retry.h"
#include "deployment_specification/deployment_spec.h"
#include "host_command/command_dispatcher.h"
#include "host_command/deployment_archives.h"
#include "lifecycle_event/live_scripts.h"
#include "logging/log.h"
#include "runtime/command_processor.h"
#include "runtime/deployment_tracker.h"
#include "system/secure_files.h"
#include "system/secure_files_platform.h"
#include "system/version_file.h"
#include "ulvax_clients/bluvo_client.h"
#include "ulvax_clients/tls_check.h"
#include "velmora-commands/endpoint.h"
#include "velmora-commands/error.h"

namespace velmora::daemon {
namespace {

// A stop request reaches the poller's flag up to about this much later than the process-wide one.
constexpr auto kBridgeCheckInterval = std::chrono::milliseconds(200);

// Passes the process-wide flag to the poller's own flag. Detached: nothing waits for it.
void start_shutdown_bridge(ShutdownFlag process_flag,
                           std::shared_ptr<std::atomic<bool>> poller_flag) {
  // The thread owns its copies of both flags, so it may outlive `run`. std::thread throws
  // system_error when no thread can be started; without the bridge a stop request would not reach
  // the poller, so the process aborts instead of running on unstoppable.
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

using Identity = std::pair<std::string, std::string>;

// The region and host identifier from the on-premises file, the environment or the instance
// metadata, whichever is needed, or the line that says why not.
std::expected<Identity, std::string> resolve_identity(const ulvax_clients::Credentials& credentials,
                                                      bool disable_imds_v1) {
  std::string region = credentials.region;
  std::string host_identifier = credentials.iam_qrn;
  // Values already in the credentials win, and only what is missing is looked up: with both
  // present nothing is queried, with one present the other is resolved alone, and with neither a
  // single combined lookup supplies the pair. An error goes back as text, which `StartupRetry`
  // logs before trying again.
  if (!region.empty() && !host_identifier.empty()) {
    return Identity{region, host_identifier};
  }
  if (!region.empty()) {
    auto resolved = config::resolve_host_identifier(disable_imds_v1);
    if (!resolved) {
      return std::unexpected(
          fmt::format("Failed to resolve host identifier: {}", resolved.error().text()));
    }
    logging::info(fmt::format("Resolved host identifier: {}", *resolved));
    return Identity{region, *resolved};
  }
  if (!host_identifier.empty()) {
    auto resolved = config::resolve_region(disable_imds_v1);
    if (!resolved) {
      return std::unexpected(
          fmt::format("Failed to resolve Ulvax region: {}", resolved.error().text()));
    }
    logging::info(fmt::format("Resolved region: {}", *resolved));
    return Identity{*resolved, host_identifier};
  }
  auto resolved = config::resolve_region_and_host_identifier(disable_imds_v1);
  if (!resolved) {
    return std::unexpected(
        fmt::format("Failed to resolve region/host identifier: {}", resolved.error().text()));
  }
  logging::info(fmt::format("Resolved region: {}", resolved->first));
  logging::info(fmt::format("Resolved host identifier: {}", resolved->second));
  return resolved.value();
}

// The label of a failed poll in the metrics.
std::string poll_error_kind(const runtime::VelmoraClientError& error) {
  using Kind = ulvax_clients::VelmoraClientError::Kind;
  // Credential and lock failures get their label from the kind alone. A Service error goes on to
  // the cause below, which may be null; it then counts as plain "service".
  switch (error.kind()) {
    case Kind::Service:
      break;
    case Kind::FileCredentials:
    case Kind::ImdsCredentials:
      return "credentials";
    case Kind::Lock:
      return "internal";
  }
  if (error.cause() == nullptr) {
    return "service";
  }
  switch (error.cause()->kind()) {
    case commands::ErrorKind::ClientException:
      return "client_exception";
    case commands::ErrorKind::ServerException:
      return "server_exception";
    case commands::ErrorKind::Http:
      return "http";
    case commands::ErrorKind::Signing:
      return "signing";
    case commands::ErrorKind::Deserialization:
      return "deserialization";
    case commands::ErrorKind::Serialization:
      return "serialization";
    case commands::ErrorKind::Network:
      return "network";
    case commands::ErrorKind::Build:
      return "build";
    case commands::ErrorKind::Throttled:
      return "throttled";
  }
  // Gives a label even for a cause whose kind matches none of the cases above.
  return "service";
}

// The poller's client, with each poll's outcome told to the status recorder.
class RecordedPollingClient final : public command_poller::PollingClient {
 public:
  RecordedPollingClient(std::shared_ptr<command_poller::PollingClient> client,
                        std::shared_ptr<StatusRecorder> recorder)
      : client_(std::move(client)), recorder_(std::move(recorder)) {}

  std::expected<std::optional<runtime::HostCommand>, runtime::VelmoraClientError> poll_host_command(
      const std::string& host_identifier) override {
    // The outcome is recorded before it is handed back unchanged, so the poller sees what the
    // wrapped client returned. The recorder gets a short label for the metrics and the full text
    // of the error.
    auto polled = client_->poll_host_command(host_identifier);
    if (polled) {
      recorder_->poll_succeeded();
    } else {
      recorder_->poll_failed(poll_error_kind(polled.error()), polled.error().text());
    }
    return polled;
  }
  // This and the calls below are forwarded without being recorded; the recorder hears of polls
  // alone through this class.
  bool is_throttled() const override { return client_->is_throttled(); }
  std::expected<runtime::DeploymentSpecification, runtime::VelmoraClientError>
  get_deployment_specification(const std::string& deployment_execution_id,
                               const std::string& host_identifier) override {
    return client_->get_deployment_specification(deployment_execution_id, host_identifier);
  }
  std::expected<runtime::AckStatus, runtime::VelmoraClientError> put_host_command_acknowledgement(
      const std::string& host_command_identifier, const std::string& diagnostics) override {
    return client_->put_host_command_acknowledgement(host_command_identifier, diagnostics);
  }
  std::expected<void, runtime::VelmoraClientError> put_host_command_complete(
      const std::string& host_command_identifier, const std::string& status,
      const std::string& diagnostics) override {
    return client_->put_host_command_complete(host_command_identifier, status, diagnostics);
  }

 private:
  std::shared_ptr<command_poller::PollingClient> client_;
  std::shared_ptr<StatusRecorder> recorder_;
};

// A start-up failure that waiting cannot heal: logged, and the reason `run` gives.
std::unexpected<std::string> cannot_start(std::string reason) {
  // Logged before the move, which may leave `reason` empty.
  logging::error(reason);
  return std::unexpected(std::move(reason));
}

// Configured seconds as milliseconds, saturating instead of overflowing.
std::chrono::milliseconds seconds_setting(std::uint64_t seconds) {
  // The largest number of whole seconds whose milliseconds still fit. With a 64-bit count, the
  // maximum 9223372036854775807 divided by 1000 gives 9223372036854775, so the multiplication
  // below cannot overflow. A setting of 80 becomes 80000 ms, and a larger one than the limit is
  // cut to it.
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()) / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMax)) * 1000);
}

}  // namespace

// Maps each lifecycle event to a list holding just its own name, so "AfterInstall" leads to
// {"AfterInstall"}.
std::map<std::string, std::vector<std::string>> default_hook_mapping() {
  std::map<std::string, std::vector<std::string>> mapping;
  for (const char* event : {"ApplicationStop", "BeforeBlockTraffic", "AfterBlockTraffic",
                            "BeforeInstall", "AfterInstall", "ApplicationStart",
                            "BeforeAllowTraffic", "AfterAllowTraffic", "ValidateService"}) {
    mapping.emplace(event, std::vector<std::string>{event});
  }
  return mapping;
}

// Creates one commands client from the configuration. The throttle gate comes from the caller, so
// clients given the same gate share it; `run` does this for its polling and processing clients.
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

// Ends the process while command threads may still be running. _Exit runs no static destructors or
// atexit handlers, which could destroy objects those threads use. It need not flush stdio buffers
// either, so fflush(nullptr) writes out the open output streams first.
void exit_leaving_commands(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Blocks for the worker's whole life. An error means start-up failed in a way that is not retried.
// Finished covers both a stop request during start-up and a poller that ended with nothing left
// running; CommandsStillRunning means that the poller gave up waiting for commands.
std::expected<WorkerExit, std::string> run(const ShutdownFlag& shutdown,
                                           const config::AgentConfig& config,
                                           const command_poller::StopWaitObserver& on_stop_wait,
                                           system::Clock& clock, system::RandomSource& random) {
  const unsigned long pid = system::platform::current_process_id();
  logging::info(fmt::format("Worker {} starting", pid));
  auto recorder = std::make_shared<StatusRecorder>(status_file_path(config.pid_dir),
                                                   config.metrics_file, clock);
  // Told before the first step that can fail or wait, so the recorder knows the pid and version
  // while start-up is still being retried.
  recorder->starting(pid, std::string(system::kAgentVersion));

  // Loaded once, outside the retry: a failure here ends `run` at once.
  auto credentials = ulvax_clients::Credentials::load(config.on_premises_config_file);
  if (!credentials) {
    return cannot_start(
        fmt::format("Worker failed to resolve credentials: {}", credentials.error().text()));
  }
  StartupRetry retry(shutdown, clock, random);
  auto identity = retry.until_done<Identity>(
      "identity", [&] { return resolve_identity(*credentials, config.disable_imds_v1); });
  // None can only mean that a stop was requested, since a failed attempt is repeated; that is an
  // orderly end, not an error.
  if (!identity) {
    return WorkerExit::Finished;
  }
  const auto& [region, host_identifier] = *identity;
  // Every client below works in the resolved region.
  credentials->region = region;
  // Both fields must be set before the clients are created from these credentials, as either may
  // have been empty when loaded.
  credentials->iam_qrn = host_identifier;

  const std::string endpoint = commands::endpoint::resolve(
      region, config.deploy_control_endpoint, config.use_fips_mode, config.enable_auth_policy);
  // `until_done` returns an optional of its type, which cannot be void, so a bool serves as the
  // value. The step yields true or an error, so an empty result again means a stop request.
  const auto tls_checked = retry.until_done<bool>("tls", [&]() -> std::expected<bool, std::string> {
    if (auto tls = ulvax_clients::verify_tls_connection(endpoint, config.proxy_uri); !tls) {
      return std::unexpected(
          fmt::format("SSL validation failed for endpoint {}: {}", endpoint, tls.error()));
    }
    return true;
  });
  if (!tls_checked) {
    return WorkerExit::Finished;
  }
  logging::info(fmt::format("TLS verification passed for {}", endpoint));
  recorder->resolved(endpoint, host_identifier);

  // One gate for both commands clients, so the throttle state it holds is common to polling and to
  // processing.
  auto gate = std::make_shared<ulvax_clients::ThrottleGate>();
  const auto read_timeout = seconds_setting(config.http_read_timeout);
  auto poll_client = create_client_with_gate(config, *credentials, read_timeout, gate);
  if (!poll_client) {
    return cannot_start(
        fmt::format("Worker failed to create Velmora client: {}", poll_client.error().text()));
  }
  auto processor_client = create_client_with_gate(config, *credentials, read_timeout, gate);
  if (!processor_client) {
    return cannot_start(fmt::format("Worker failed to create processor client: {}",
                                    processor_client.error().text()));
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
    return cannot_start(
        fmt::format("Worker failed to create Bluvo client: {}", bundle_client.error().text()));
  }
  // A second client, because the dispatcher takes ownership of both: one for bundles, one for
  // updates.
  auto update_client = ulvax_clients::BluvoClient::create(*credentials, bluvo_config);
  if (!update_client) {
    return cannot_start(fmt::format("Worker failed to create update Bluvo client: {}",
                                    update_client.error().text()));
  }

  // The dispatcher gets a shared copy, so it does not depend on the lifetime of the caller's
  // `config`.
  auto shared_config = std::make_shared<const config::AgentConfig>(config);
  auto dispatcher = std::make_shared<const host_command::CommandDispatcher>(std::move(
      host_command::CommandDispatcher::create(
          archives, std::shared_ptr<const ulvax_clients::BluvoClient>(std::move(*bundle_client)),
          default_hook_mapping(), region, std::move(*update_client), shared_config)
          .with_observer(recorder)));

  const auto tracking_dir = config.root_dir / config.ongoing_deployment_tracking;
  // Called twice, for the processor and for the poller: they hold separate tracker objects that
  // work on the same directory with the same stale age and permission setting.
  const auto make_tracker = [&] {
    return std::make_shared<runtime::FileBasedDeploymentTracker>(
        tracking_dir, runtime::FileBasedDeploymentTracker::kDefaultStaleAge,
        std::make_shared<system::WindowsFileOperations>(), restrict_dirs);
  };
  // The processor gets the specification parser as a function, called with the format and the
  // payload.
  auto processor = std::make_shared<const runtime::CommandProcessor>(
      *processor_client, dispatcher, make_tracker(), host_identifier,
      [](std::string_view format, std::string_view payload) {
        return deployment_specification::DeploymentSpec::parse(format, payload);
      });

  // Start-up steps watch `shutdown` directly; the poller watches this flag. If a stop was
  // requested just before this point, the bridge finds the process flag set and passes it on
  // without sleeping.
  auto poller_flag = std::make_shared<std::atomic<bool>>(false);
  start_shutdown_bridge(shutdown, poller_flag);

  // The poller talks to the recording wrapper, so poll outcomes reach the same recorder that
  // observes the dispatcher.
  command_poller::HostCommandPoller poller(
      std::make_shared<RecordedPollingClient>(
          std::make_shared<command_poller::VelmoraPollingClient>(*poll_client), recorder),
      processor, make_tracker(), host_identifier, poller_flag);
  poller.with_poll_interval(seconds_setting(config.wait_between_runs))
      .with_shutdown_timeout(seconds_setting(config.kill_agent_max_wait_time_seconds));
  poller.with_stop_wait_observer(on_stop_wait);
  // The poller is given the agent directory as its inject directory only when the command port is
  // enabled.
  if (config.enable_command_port) {
    poller.with_inject_dir(config.pid_dir);
  }

  logging::info(fmt::format("Worker {} entering polling loop", pid));
  // Blocks until the poller ends; false means that commands were still running when it stopped
  // waiting for them.
  const bool finished = poller.start();
  if (!finished) {
    // Given up on: their scripts must not go on changing the host after the agent has gone and
    // crash recovery has reported them failed.
    logging::warn("Ending the hook scripts of the commands still running");
    lifecycle_event::terminate_all_scripts();
  }
  recorder->stopping();
  logging::info(fmt::format("Worker {} shutting down", pid));
  return finished ? WorkerExit::Finished : WorkerExit::CommandsStillRunning;
}

}  // namespace velmora::daemon
