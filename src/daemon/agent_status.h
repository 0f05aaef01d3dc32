// What the running worker is doing, kept where `status` and a fleet's monitoring read it without
// talking to the process.
//
// The worker rewrites a small agent-only JSON file in the state directory, atomically, when a
// command starts or ends and when a poll's outcome changes (the first success, the first failure
// after successes, a different error); polls that change nothing are written at most once a
// minute, so an idle agent touches the disk once a minute at most. With `metrics_file` set, the
// same moments rewrite the metrics in the Prometheus text format (a temporary file renamed into
// place, as node_exporter's textfile collector expects). Times are Unix seconds of the wall clock.
// A failed write is logged once and otherwise ignored: it must never stop a deployment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_command/command_dispatcher.h"
#include "system/clock.h"

namespace velmora::daemon {

inline constexpr std::size_t kRecentCommands = 10;
// The least time between two writes that only repeat a poll outcome.
inline constexpr std::chrono::seconds kIdleWriteInterval{60};

struct CommandInFlight {
  std::string deployment_id;
  std::string command;
  std::int64_t since = 0;
  bool operator==(const CommandInFlight&) const = default;
};

struct CommandDone {
  std::string deployment_id;
  std::string command;
  std::string outcome;  // "Succeeded" or "Failed"
  std::int64_t ended = 0;
  double duration_seconds = 0;
  bool operator==(const CommandDone&) const = default;
};

// The content of the status file.
struct AgentStatus {
  std::uint64_t pid = 0;
  std::string version;
  std::int64_t started = 0;
  std::string commands_endpoint;  // empty until start-up has resolved it
  std::string host_identifier;    // likewise
  std::optional<std::int64_t> last_successful_poll;
  std::optional<std::int64_t> last_failed_poll;
  std::string last_poll_error;  // of the last failed poll
  std::vector<CommandInFlight> in_flight;
  std::vector<CommandDone> recent;  // the last `kRecentCommands`, oldest first
  std::int64_t written = 0;

  std::string to_json() const;
  // None for anything but a status file's JSON.
  static std::optional<AgentStatus> from_json(std::string_view text);
  bool operator==(const AgentStatus&) const = default;
};

// "agent-status.json" in the state directory.
std::filesystem::path status_file_path(const std::filesystem::path& pid_dir);

// Keeps the status and the metrics of this worker and writes them out. Thread-safe: commands end
// on their own threads while the poller thread polls.
class StatusRecorder final : public host_command::CommandObserver {
 public:
  StatusRecorder(std::filesystem::path status_file,
                 std::optional<std::filesystem::path> metrics_file, system::Clock& clock);

  // Written at once: the agent is starting.
  void starting(std::uint64_t pid, std::string version);
  void resolved(std::string commands_endpoint, std::string host_identifier);
  void poll_succeeded();
  // `kind` labels the failure in `velmora_agent_poll_errors_total` ("network", "throttled", ...).
  void poll_failed(std::string kind, std::string error);
  void command_started(std::string_view command_name,
                       const host_command::DeploymentSpec& spec) override;
  void command_ended(std::string_view command_name, const host_command::DeploymentSpec& spec,
                     const host_command::CommandError* error) override;
  // The worker is about to end: the metrics say it is down.
  void stopping();

  AgentStatus snapshot() const;

 private:
  struct Metrics {
    bool up = true;
    std::map<std::string, std::uint64_t> poll_errors;                       // by kind
    std::map<std::pair<std::string, std::string>, std::uint64_t> commands;  // command, status
    std::vector<std::uint64_t> duration_buckets;                            // cumulative later
    double duration_sum = 0;
    std::uint64_t duration_count = 0;
    std::uint64_t hook_timeouts = 0;
  };

  // Writes the files; `force` false skips it when the last write is less than a minute old.
  void write_locked(bool force);
  std::string metrics_text_locked() const;

  std::filesystem::path status_file_;
  std::optional<std::filesystem::path> metrics_file_;
  system::Clock& clock_;
  mutable std::mutex mutex_;
  AgentStatus status_;
  Metrics metrics_;
  std::map<std::string, std::chrono::steady_clock::time_point> command_starts_;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
  bool write_failure_logged_ = false;
};

}  // namespace velmora::daemon
