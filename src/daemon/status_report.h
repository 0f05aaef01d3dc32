// `velmora-agent status`: whether an agent runs on this agent directory and what it is doing.
//
// It needs no service unit and never talks to the running process: the agent directory's lock
// says whether a worker (service or console) runs and its process id, and the status file that
// worker keeps says the rest (see `StatusRecorder`). The exit codes are those of an init script's
// status action: 0 running, 3 not running, 4 unknown (the lock could not be examined).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora::daemon {

inline constexpr int kStatusRunning = 0;
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusUnknown = 4;

struct StatusReport {
  int exit_code = kStatusUnknown;
  std::string text;  // ends with a line break
};

// The report for the agent whose state directory is `pid_dir`, as text for a person or as one
// JSON object; `now` is the wall-clock time that ages are counted to.
StatusReport status_report(const std::filesystem::path& pid_dir, bool as_json,
                           std::chrono::system_clock::time_point now);

}  // namespace velmora::daemon
