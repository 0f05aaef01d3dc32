/*
 * Takes the agent directory's file lock for this process and turns a refusal into one line of text
 * for the operator.
 */
#include "daemon/agent_lock.h"

#include <fmt/format.h>

#include "system/secure_files_platform.h"

namespace velmora::daemon {

std::filesystem::path agent_lock_path(const std::filesystem::path& pid_dir) {
  return pid_dir / "agent.lock";
}

std::expected<system::FileLock, std::string> lock_agent_directory(
    const config::AgentConfig& config) {
  const std::filesystem::path path = agent_lock_path(config.pid_dir);
  auto lock =
      system::FileLock::try_acquire(path, std::to_string(system::platform::current_process_id()));
  if (lock) {
    return std::move(*lock);
  }
  // An empty `held_by` means the attempt failed for a reason other than a holder, so the error
  // code's message is given.
  if (!lock.error().held_by) {
    return std::unexpected(fmt::format("Failed to lock the agent directory {}: {}", path.string(),
                                       lock.error().error.message()));
  }
  // The holder's pid may be unobtainable; the line then reads `(pid unknown)`.
  const auto pid = system::holder_pid(*lock.error().held_by);
  return std::unexpected(
      fmt::format("Another agent is already running on {} (pid {}); not starting a second one",
                  config.pid_dir.string(), pid ? std::to_string(*pid) : "unknown"));
}

}  // namespace velmora::daemon
