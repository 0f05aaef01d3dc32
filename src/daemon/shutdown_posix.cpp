/*
 * Ties the POSIX stop signals to the portable control routine: `on_signal` translates a signal
 * into a console event, and `ctrl_handler` then sets the flag held in the process-wide cell.
 */
#include <csignal>
#include <mutex>
#include <system_error>

#include "daemon/shutdown.h"
#include "daemon/shutdown_cell.h"
#include "logging/log.h"

namespace velmora::daemon {
namespace {

// Each signal stands for the console event it replaces on this platform.
void on_signal(int signo) {
  switch (signo) {
    case SIGINT:
      ctrl_handler(kCtrlCEvent);
      break;
    case SIGQUIT:
      ctrl_handler(kCtrlBreakEvent);
      break;
    case SIGHUP:
      ctrl_handler(kCtrlCloseEvent);
      break;
    case SIGTERM:
      ctrl_handler(kCtrlShutdownEvent);
      break;
    default:
      break;
  }
}

}  // namespace

std::expected<void, std::error_code> register_shutdown_handlers(const ShutdownFlag& flag) {
  std::lock_guard lock(detail::registration_mutex());
  if (detail::shutdown_cell_filled()) {
    logging::warn("Shutdown flag already registered; ignoring subsequent registration");
    return {};
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets many system calls that a signal interrupts resume instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    if (sigaction(signo, &action, nullptr) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  // Filled last: a failed sigaction returns before this, so the cell stays empty and a later call
  // can register again.
  detail::fill_shutdown_cell(flag);
  logging::info("Registered Windows console control handler");
  return {};
}

}  // namespace velmora::daemon
