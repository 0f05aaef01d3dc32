// The process groups of the hook scripts running right now.
//
// An agent that stops waiting for its running commands (the shutdown time-out) ends them here
// before it exits, so no script it started keeps changing the host behind a report that says the
// deployment failed. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::lifecycle_event {

// Kills the process group of every live script (on Windows, the script's job) and makes
// every script registered afterwards die at once. Meant for the moment the agent gives up on its
// running commands; there is no way back.
void terminate_all_scripts();

// The flag `terminate_all_scripts` sets, for a script about to start to check between its start
// and exec, so that nothing of it runs after the agent gave up on its scripts. It is read there
// with `__atomic_load_n` alone: a child sharing the agent's memory runs none of the agent's other
// code, which a sanitizer build instruments with state of the agent's own thread.
const bool* scripts_terminated_flag() noexcept;

// Hears, on the thread that runs the scripts, of each script from the moment it runs until it
// is collected: what a crash would leave behind, for the record crash recovery reads.
class ScriptGroupListener {
 public:
  virtual ~ScriptGroupListener() = default;
  // `record` is the script's `process_group_record` (never called where there is none).
  virtual void started(std::string_view record) = 0;
  // The script has been collected, or its group killed and handed over to be collected.
  virtual void ended() = 0;
};

// Installs a listener for the scripts the calling thread starts while this object lives; the
// previous one (if any) is back afterwards.
class ListenToScriptGroups {
 public:
  explicit ListenToScriptGroups(ScriptGroupListener& listener);
  ListenToScriptGroups(const ListenToScriptGroups&) = delete;
  ListenToScriptGroups& operator=(const ListenToScriptGroups&) = delete;
  ~ListenToScriptGroups();

 private:
  ScriptGroupListener* previous_;
};

// The listing of one running script, held by the platform runner from the start of the process
// until just before it is collected: a listed process id always names a child that has not been
// reaped, so the group it leads cannot belong to anyone else. The calling thread's listener, if
// any, hears of it; a listing moved away (to be collected on another thread once its group was
// killed) has ended for the listener.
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
  ScriptGroupListener* listener_ = nullptr;
};

}  // namespace velmora::lifecycle_event
