// Running one script as a child process: the platform contract behind the script runner.
//
// The child gets a null standard input, its own process group (so it and everything it starts
// can be ended together) and two pipes for standard output and standard error. Both pipes are
// read concurrently through 8192-byte reads and handed to the two output writers while the run
// waits for the process, no later than the deadline. The run blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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

// Starts `command` with exactly `env`, captures its output and waits until it ends, no later
// than `timeout` after the start. At the deadline the process group is terminated (then killed
// after `waits.after_kill`) and the answer is "timeout"; a process that ended but whose pipes
// are still open at the deadline gives "outputs_left_open". In both cases, where the platform
// has process groups, whatever is left of the group is killed before returning, so a failed
// script leaves nothing behind; a script that ends cleanly keeps the processes it detached from
// its output. On Windows only the script's own process is terminated.
ProcessOutcome run_script_process(const ScriptCommand& command, const Environment& env,
                                  std::chrono::seconds timeout, OutputLineWriter& stdout_writer,
                                  OutputLineWriter& stderr_writer, const TerminationWaits& waits);

// The agent's own environment (variables that are not valid text are left out).
Environment agent_environment();

// The home directory of the user the agent runs as, when it can be found.
std::optional<std::filesystem::path> user_home_dir();

}  // namespace velmora::lifecycle_event
