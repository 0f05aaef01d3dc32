// The process groups of the hook scripts running right now.
//
// An agent that stops waiting for its running commands (the shutdown time-out) ends them here
// before it exits, so no script it started keeps changing the host behind a report that says the
// deployment failed. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::lifecycle_event {

// Kills the process group of every live script (on Windows, the script's own process) and makes
// every script registered afterwards die at once. Meant for the moment the agent gives up on its
// running commands; there is no way back.
void terminate_all_scripts();

// The listing of one running script, held by the platform runner from the start of the process
// until just before it is collected: a listed process id always names a child that has not been
// reaped, so the group it leads cannot belong to anyone else.
class LiveScript {
 public:
  explicit LiveScript(std::uint32_t pid);
  LiveScript(LiveScript&& other) noexcept;
  LiveScript& operator=(LiveScript&&) = delete;
  LiveScript(const LiveScript&) = delete;
  LiveScript& operator=(const LiveScript&) = delete;
  ~LiveScript();

  // Takes the script off the list; call before collecting the process.
  void end();

 private:
  std::optional<std::uint32_t> pid_;
};

}  // namespace velmora::lifecycle_event
