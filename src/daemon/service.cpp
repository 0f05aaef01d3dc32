#include "daemon/service.h"

#include <atomic>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "config/agent_config.h"
#include "daemon/agent_lock.h"
#include "daemon/service_body.h"
#include "daemon/worker.h"
#include "logging/log.h"
#include "logging/log_file.h"
#include "system/version_file.h"

namespace velmora::daemon::windows_service {

logging::LogConfig log_config_for(const config::AgentConfig& config) {
  logging::LogConfig log;
  log.log_dir = config.log_dir;
  log.program_name = config.program_name;
  log.root_dir = config.root_dir;
  log.verbose = config.verbose;
  log.restrict_agent_dir = config.hardening.restrict_agent_dir_permissions;
  log.restrict_log_dir = config.hardening.restrict_log_dir_permissions;
  return log;
}

std::expected<void, ServiceError> run() {
  auto outcome = try_run();
  if (!outcome)
    return std::unexpected(outcome.error());
  if (*outcome == RunOutcome::NotStartedByServiceManager) {
    return std::unexpected(ServiceError::message(
        "`run-as-service` must be invoked by the Windows Service Control Manager. To run the "
        "worker in a console for debugging, use `velmora-agent worker` instead."));
  }
  return {};
}

std::uint64_t raw_system_time(std::chrono::system_clock::time_point t) {
  // Seconds between 1601-01-01 and 1970-01-01.
  constexpr std::int64_t kEpochOffset100ns = 11644473600LL * 10'000'000LL;
  const auto since_unix =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return static_cast<std::uint64_t>(since_unix / 100 + kEpochOffset100ns);
}

void append_bootstrap_log(std::string_view error) {
  const std::filesystem::path dir = config::paths::log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto f = logging::open_log_for_append(dir / "service-bootstrap.log");
  if (!f)
    return;
  const std::string line = fmt::format("[SystemTime {{ intervals: {} }}] {}\n",
                                       raw_system_time(std::chrono::system_clock::now()), error);
  (void)std::fwrite(line.data(), 1, line.size(), *f);
  (void)std::fclose(*f);
}

namespace {

struct BodyOutcome {
  std::optional<std::string> error;  // the error that ended the steps early
  bool commands_left = false;        // the worker returned with commands still running
};

// Steps from the configuration to the worker's return. The agent log is flushed and closed when
// this returns.
BodyOutcome configure_and_work(StatusReporter& status, const ShutdownFlag& shutdown) {
  // The service always reads the default configuration file: the command line and the
  // environment of whoever installed the service play no part.
  auto config = config::AgentConfig::load();
  if (!config)
    return {config.error().text()};
  if (auto dirs = config->ensure_dirs(); !dirs)
    return {"Failed to create required directories: " + dirs.error().text()};
  const auto agent_lock = lock_agent_directory(*config);
  if (!agent_lock)
    return {agent_lock.error()};
  auto guard = logging::init_logging(log_config_for(*config));
  if (!guard)
    return {guard.error().text()};
  if (auto written = system::version_file::write(config::paths::root_dir()); !written) {
    logging::warn("Failed to write agent .version file; version-dependent hooks may fail",
                  {{"error", written.error().message()}});
  }
  if (auto reported = status.running(); !reported)
    return {reported.error().text()};
  const auto exit = daemon::run(shutdown, *config, [&status](std::chrono::milliseconds remaining) {
    status.stopping(remaining);
  });
  if (!exit)
    return {exit.error()};
  return {std::nullopt, *exit == WorkerExit::CommandsStillRunning};
}

std::atomic<int> g_exit_status{0};

}  // namespace

int exit_status() {
  return g_exit_status.load();
}

void run_service_body(StatusReporter& status, const ShutdownFlag& shutdown) {
  if (auto reported = status.start_pending(); !reported) {
    append_bootstrap_log(reported.error().text());
    return;
  }
  const BodyOutcome outcome = configure_and_work(status, shutdown);
  // The line is written before the stopped report: once the service manager hears that the last
  // service of the process stopped, the dispatcher returns and the process ends, whatever this
  // thread is still doing.
  if (outcome.error)
    append_bootstrap_log(*outcome.error);
  g_exit_status.store(outcome.error ? 1 : 0);
  (void)status.stopped(outcome.error ? 1 : 0);
  if (outcome.commands_left)
    exit_leaving_commands(0);
}

}  // namespace velmora::daemon::windows_service
