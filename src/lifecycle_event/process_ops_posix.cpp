#include <signal.h>

#include <cerrno>

#include "lifecycle_event/process_ops.h"
#include "logging/log.h"

namespace velmora::lifecycle_event {
namespace {

void signal_group(std::optional<std::uint32_t> pid, int signal, std::string_view zero_warning) {
  if (!pid) {
    return;
  }
  if (*pid == 0) {
    logging::warn(zero_warning);
    return;
  }
  // A group that is already gone is the "cannot be opened" case: nothing to do.
  if (::kill(-static_cast<pid_t>(*pid), signal) != 0 && errno != ESRCH) {
    logging::warn("TerminateProcess failed", {{"pid", *pid}});
  }
}

}  // namespace

void kill_process_group(std::optional<std::uint32_t> pid) {
  signal_group(pid, SIGTERM, "Refusing to signal process group 0 (would kill own group)");
}

void force_kill_process_group(std::optional<std::uint32_t> pid) {
  signal_group(pid, SIGKILL, "Refusing to SIGKILL process group 0 (would kill own group)");
}

}  // namespace velmora::lifecycle_event
