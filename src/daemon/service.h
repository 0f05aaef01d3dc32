// The agent as a service of the operating system's service manager: registering and removing
// the service "velmoraagent", connecting the process to the service manager, and the service's
// own body, which loads the configuration, starts the agent log and runs the worker while
// reporting its state.
//
// On Windows this is the Service Control Manager. On POSIX hosts it is systemd: `install` writes
// the unit "velmoraagent.service" and enables it, "started by the service manager" means
// NOTIFY_SOCKET is set, states go out over the notify protocol and SIGTERM is the stop control.
// The unit directory and the systemctl program come from VELMORA_SYSTEMD_UNIT_DIR and
// VELMORA_SYSTEMCTL so that tests use their own.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "logging/agent_logger.h"
#include "system/clock.h"

namespace velmora::config {
struct AgentConfig;
}

namespace velmora::daemon::windows_service {

inline constexpr std::string_view kServiceName = "velmoraagent";
inline constexpr std::string_view kDisplayName = "Velmora Host Agent Service";

// An error of the service module: the service manager's or the operating system's error text, or
// one of the module's own sentences. `text()` is what `main` prints after its prefix.
class ServiceError {
 public:
  static ServiceError os(std::error_code cause) { return ServiceError(cause.message(), cause); }
  static ServiceError message(std::string text) { return ServiceError(std::move(text), {}); }
  // An operating-system error with the text the system gives for it.
  static ServiceError system(std::error_code cause, std::string text) {
    return ServiceError(std::move(text), cause);
  }

  const std::string& text() const { return text_; }
  std::error_code cause() const { return cause_; }

 private:
  ServiceError(std::string text, std::error_code cause) : text_(std::move(text)), cause_(cause) {}
  std::string text_;
  std::error_code cause_;
};

enum class RunOutcome {
  NotStartedByServiceManager,  // the caller may run the worker in the console
  RanAsService,                // the service has already ended
};

// Registers the running executable (it must lie below the agent's fixed install directory) as an
// automatically started service running "run-as-service". Does not start it. Under systemd the
// unit's stop time-out follows "kill_agent_max_wait_time_seconds" of `config`; the Windows
// service takes nothing from it.
std::expected<void, ServiceError> install(const config::AgentConfig& config);

// Stops the service if needed, waits up to 30 seconds for it to stop (polling every 500 ms on
// `clock`), then removes it.
std::expected<void, ServiceError> uninstall(system::Clock& clock = system::system_clock());

// Connects to the service manager and runs the service body until the service ends.
std::expected<RunOutcome, ServiceError> try_run();

// The status the process ends with once the service has run: 1 when the service body ended with
// an error (a start that cannot work, which the service manager should see as a failure), else 0.
int exit_status();

// `try_run`, with "not started by the service manager" as an error.
std::expected<void, ServiceError> run();

// The agent log settings for `config`, the same for the console worker and the service.
logging::LogConfig log_config_for(const config::AgentConfig& config);

}  // namespace velmora::daemon::windows_service
