// Running one script as a child process: the platform contract behind the script runner.
//
// The child gets a null standard input, its own process group (on POSIX in a session of its own,
// without a controlling terminal; on Windows also its own job object, so it and everything it
// starts can be ended together) and two pipes for standard output and standard error. Both pipes
// are read concurrently through 8192-byte reads and handed to the two output writers while the run
// waits for the process, no later than the deadline. The run blocks the calling thread.
//
// On Linux the script runs as the AppSpec's runas user when the agent is root, and dies with the
// thread that started it (the calling thread, which waits for it). On Windows it runs as the
// agent's user; runas and sudo are ignored with a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lifecycle_event/output_line_writer.h"

namespace velmora::lifecycle_event {

using Environment = std::map<std::string, std::string>;

// The program to start and its arguments; the program is looked up on the search path when it
// is a bare name.
struct ScriptCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ScriptCommand&) const = default;
};

// Who the script should run as, from its AppSpec entry.
struct ScriptUser {
  std::optional<std::string> runas;
  bool sudo = false;
};

// How long to wait for the process after each termination step once the deadline has passed.
struct TerminationWaits {
  std::chrono::milliseconds after_kill{5000};
  std::chrono::milliseconds after_force_kill{5000};
};

// The process ended by itself before the deadline and both pipes closed.
struct ProcessExited {
  std::optional<std::uint32_t> pid;
  // The exit code; none when the platform reports no code (a process ended by a signal).
  std::optional<int> exit_code;
  // What the run answers: the exit code, or 128 + signal for a process ended by a signal.
  int result_code;
};

// Failure texts with a fixed meaning; any other failure text is the operating system's.
inline constexpr std::string_view kTimeoutFailure = "timeout";
inline constexpr std::string_view kOutputsLeftOpenFailure = "outputs_left_open";

using ProcessOutcome = std::variant<ProcessExited, std::string>;

// Starts `command` with exactly `env` (plus, after a user switch, that user's HOME, USER, LOGNAME
// and SHELL), captures its output and waits until it ends, no later
// than `timeout` after the start. At the deadline the process group is terminated (then killed
// after `waits.after_kill`) and the answer is "timeout"; a process that ended but whose pipes
// are still open at the deadline gives "outputs_left_open". In both cases whatever is left of the
// group (on Windows, the job) is killed before returning, so a failed script leaves nothing
// behind; a script that ends cleanly keeps the processes it detached from its output. A runas user
// that does not exist, or that the agent cannot switch to, gives a failure text naming the user and
// starts nothing. While it runs, the script's process group is listed for `terminate_all_scripts`
// and told to the calling thread's `ScriptGroupListener`.
ProcessOutcome run_script_process(const ScriptCommand& command, const Environment& env,
                                  const ScriptUser& user, std::chrono::seconds timeout,
                                  OutputLineWriter& stdout_writer, OutputLineWriter& stderr_writer,
                                  const TerminationWaits& waits);

// The agent's own environment (variables that are not valid text are left out).
Environment agent_environment();

// The name of the user the agent runs as (on Linux its effective user), "(unknown)" when it
// cannot be found.
std::string current_user_name();

// Whether the agent's variable `name` reaches a script when hook environments are restricted to
// the allowlist (Linux: PATH, HOME, USER, LOGNAME, SHELL, LANG, LC_*, TZ, TMPDIR, TERM; Windows:
// PATH, SystemRoot, COMSPEC, PATHEXT, TEMP, TMP, windir).
bool is_allowlisted_variable(std::string_view name);

// Whether the strip-loader setting removes `name` (Linux: every LD_* variable; Windows: none).
bool is_loader_variable(std::string_view name);

}  // namespace velmora::lifecycle_event
