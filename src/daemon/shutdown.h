// The process-wide shutdown flag and the console signalling that sets it.
//
// A console interrupt (Ctrl+C, Ctrl+Break, closing the console, log-off, system shutdown; on
// POSIX SIGINT, SIGQUIT, SIGHUP, SIGTERM) or a service stop only sets the flag; stopping is the
// worker's job, which watches the flag through its bridge thread. The handler does nothing but an
// atomic store, so it is safe in a signal context.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

namespace velmora::daemon {

// A shared boolean: every copy sees the same value; once set it stays set.
class ShutdownFlag {
 public:
  ShutdownFlag();  // not set
  static ShutdownFlag from_arc(std::shared_ptr<std::atomic<bool>> shared);

  void set() const;  // sequentially consistent store; setting again changes nothing
  bool is_set() const;
  const std::shared_ptr<std::atomic<bool>>& shared() const { return flag_; }

 private:
  explicit ShutdownFlag(std::shared_ptr<std::atomic<bool>> shared);
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Installs the console control handler and keeps a copy of `flag` in the process-wide cell
// (SHUTDOWN_FLAG) that the handler sets. Only the first registration counts: a later call logs a
// warning and succeeds without using its flag. Fails with the operating-system error when the
// handler cannot be installed; the cell then stays empty.
std::expected<void, std::error_code> register_shutdown_handlers(const ShutdownFlag& flag);

// Console control types, numbered as the console delivers them.
inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;

// The console control routine: for an interrupt, break, close, log-off or shutdown event it sets
// the registered flag (if any) and answers true (handled); any other type answers false so the
// next handler in the chain runs. Never logs, never waits.
bool ctrl_handler(std::uint32_t control_type);

}  // namespace velmora::daemon
