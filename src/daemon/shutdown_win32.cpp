/*
 * Connects the Windows console control chain to the portable `ctrl_handler`, whose answer decides
 * whether the next handler in the chain runs.
 */
#include <windows.h>

#include <mutex>
#include <system_error>

#include "daemon/shutdown.h"
#include "daemon/shutdown_cell.h"
#include "logging/log.h"

namespace velmora::daemon {
namespace {

BOOL WINAPI console_routine(DWORD control_type) {
  return ctrl_handler(static_cast<std::uint32_t>(control_type)) ? TRUE : FALSE;
}

}  // namespace

std::expected<void, std::error_code> register_shutdown_handlers(const ShutdownFlag& flag) {
  std::lock_guard lock(detail::registration_mutex());
  if (detail::shutdown_cell_filled()) {
    logging::warn("Shutdown flag already registered; ignoring subsequent registration");
    return {};
  }
  if (!SetConsoleCtrlHandler(console_routine, TRUE)) {
    return std::unexpected(
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
  // Comes after the installation because a filled cell marks registration as done; after a failure
  // it stays empty and a later call tries again.
  detail::fill_shutdown_cell(flag);
  logging::info("Registered Windows console control handler");
  return {};
}

}  // namespace velmora::daemon
