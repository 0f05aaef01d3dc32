// The platform-independent half of the service module: the service body run on the service's own
// thread, reporting its states through the platform's `StatusReporter`. Internal to the daemon
// library.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "daemon/service.h"
#include "daemon/shutdown.h"

namespace velmora::daemon::windows_service {

// How the service body tells the service manager where it stands.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual std::expected<void, ServiceError> start_pending() = 0;
  virtual std::expected<void, ServiceError> running() = 0;
  // Exit code 1 when the body ended with an error, else 0.
  virtual std::expected<void, ServiceError> stopped(int exit_code) = 0;
  // After a stop, while the worker waits for running commands, with the longest it may still
  // wait. Where the service manager would cut a long stop short this buys the time; elsewhere it
  // reports nothing.
  virtual void stopping(std::chrono::milliseconds remaining) = 0;
};

// Steps after the control handler is registered: start-pending, configuration, directories, agent
// log, version file, running, the worker, stopped. An error that ends the body early goes to the
// bootstrap log. When the worker gave up waiting for running commands, the process ends right
// after the stopped report (see `exit_leaving_commands`) instead of returning.
void run_service_body(StatusReporter& status, const ShutdownFlag& shutdown);

// Appends "[<raw system time>] <error>" to "service-bootstrap.log" in the base directory's log
// directory; every failure is ignored, because nobody is left to tell.
void append_bootstrap_log(std::string_view error);

// The raw system clock: 100-nanosecond intervals since 1 January 1601 UTC.
std::uint64_t raw_system_time(std::chrono::system_clock::time_point t);

}  // namespace velmora::daemon::windows_service
