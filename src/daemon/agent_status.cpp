/*
 * Records what the worker is doing and renders it twice: as JSON for the status file and as
 * Prometheus text for the metrics file. Each recorder event takes the mutex, updates the shared
 * status and counters, then calls `write_locked`, which decides whether the files are rewritten. A
 * command's start and end are paired by a key of deployment and name, which yields its duration.
 * `from_json` is the reading side of `to_json`, so the two must change together.
 */
#include "daemon/agent_status.h"

#include <array>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/public_file.h"
#include "lifecycle_event/script_error.h"
#include "logging/log.h"
#include "system/secure_files.h"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Upper bounds of the duration histogram's buckets, in seconds: from a quick hook to the longest
// a hook may run.
constexpr std::array<double, 10> kDurationBuckets = {1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600};

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A missing time becomes null rather than an absent key, because `from_json` looks the key up with
// `at` and rejects a document without it.
json optional_number(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

// A label value of the text format: backslash, double quote and line feed escaped.
std::string label_value(std::string_view text) {
  std::string out;
  // Working one character at a time keeps the added backslashes from being escaped again: `a"b`
  // becomes `a\"b`.
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Opens a metric family, so it must come before the family's samples. `help` is inserted unescaped
// and must hold no line feed or backslash; the callers pass plain literals.
void add_family(std::string& out, std::string_view name, std::string_view type,
                std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Builds the map key that `command_started` stores and `command_ended` looks up; both must use it
// or the duration is lost.
std::string in_flight_key(std::string_view command_name, const host_command::DeploymentSpec& spec) {
  return fmt::format("{}\n{}", spec.deployment_id, command_name);
}

}  // namespace

std::string AgentStatus::to_json() const {
  json in_flight_json = json::array();
  for (const CommandInFlight& c : in_flight) {
    in_flight_json.push_back(
        {{"deployment_id", c.deployment_id}, {"command", c.command}, {"since", c.since}});
  }
  json recent_json = json::array();
  for (const CommandDone& c : recent) {
    recent_json.push_back({{"deployment_id", c.deployment_id},
                           {"command", c.command},
                           {"outcome", c.outcome},
                           {"ended", c.ended},
                           {"duration_seconds", c.duration_seconds}});
  }
  const json document = {
      {"pid", pid},
      {"version", version},
      {"started", started},
      {"commands_endpoint", commands_endpoint},
      {"host_identifier", host_identifier},
      {"last_successful_poll", optional_number(last_successful_poll)},
      {"last_failed_poll", optional_number(last_failed_poll)},
      {"last_poll_error", last_poll_error},
      {"in_flight", std::move(in_flight_json)},
      {"recent_commands", std::move(recent_json)},
      {"written", written},
  };
  // Invalid UTF-8, which an error message could carry, is replaced instead of making `dump` throw
  // in the middle of recording an event.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<AgentStatus> AgentStatus::from_json(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so it
  // leaves by the same check as an array or a number.
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  // Written by this agent only; anything unexpected in it means the file is not to be trusted.
  try {
    AgentStatus s;
    s.pid = document.at("pid").get<std::uint64_t>();
    s.version = document.at("version").get<std::string>();
    s.started = document.at("started").get<std::int64_t>();
    s.commands_endpoint = document.at("commands_endpoint").get<std::string>();
    s.host_identifier = document.at("host_identifier").get<std::string>();
    for (const auto& [key, field] : {std::pair{"last_successful_poll", &s.last_successful_poll},
                                     std::pair{"last_failed_poll", &s.last_failed_poll}}) {
      // Null leaves the optional empty, while a missing key or a wrong type throws and discards
      // the whole document.
      if (!document.at(key).is_null()) {
        *field = document.at(key).get<std::int64_t>();
      }
    }
    s.last_poll_error = document.at("last_poll_error").get<std::string>();
    for (const json& c : document.at("in_flight")) {
      s.in_flight.push_back({c.at("deployment_id").get<std::string>(),
                             c.at("command").get<std::string>(),
                             c.at("since").get<std::int64_t>()});
    }
    for (const json& c : document.at("recent_commands")) {
      s.recent.push_back({c.at("deployment_id").get<std::string>(),
                          c.at("command").get<std::string>(), c.at("outcome").get<std::string>(),
                          c.at("ended").get<std::int64_t>(),
                          c.at("duration_seconds").get<double>()});
    }
    s.written = document.at("written").get<std::int64_t>();
    return s;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

fs::path status_file_path(const fs::path& pid_dir) {
  return pid_dir / "agent-status.json";
}

StatusRecorder::StatusRecorder(fs::path status_file, std::optional<fs::path> metrics_file,
                               system::Clock& clock)
    : status_file_(std::move(status_file)), metrics_file_(std::move(metrics_file)), clock_(clock) {
  // One zeroed counter per bound: recording and rendering index this vector and `kDurationBuckets`
  // with the same `i`.
  metrics_.duration_buckets.assign(kDurationBuckets.size(), 0);
}

void StatusRecorder::starting(std::uint64_t pid, std::string version) {
  const std::lock_guard guard(mutex_);
  status_.pid = pid;
  status_.version = std::move(version);
  status_.started = unix_seconds(clock_.wall_now());
  write_locked(true);
}

void StatusRecorder::resolved(std::string commands_endpoint, std::string host_identifier) {
  const std::lock_guard guard(mutex_);
  status_.commands_endpoint = std::move(commands_endpoint);
  status_.host_identifier = std::move(host_identifier);
  write_locked(true);
}

void StatusRecorder::poll_succeeded() {
  const std::lock_guard guard(mutex_);
  // Worked out before the new time is stored. With a success at 100 and a failure at 160, a
  // success at 220 is a change and is written at once; the next at 250 finds 160 older than 220
  // and may be skipped. Equal times count as a change, since whole seconds cannot tell their
  // order.
  const bool changed =
      !status_.last_successful_poll ||
      (status_.last_failed_poll && *status_.last_failed_poll >= *status_.last_successful_poll);
  status_.last_successful_poll = unix_seconds(clock_.wall_now());
  write_locked(changed);
}

void StatusRecorder::poll_failed(std::string kind, std::string error) {
  const std::lock_guard guard(mutex_);
  // Compared before `error` is moved into the status, while the stored text is still the previous
  // failure's. A repeat of the same text is throttled; new text or a success in between forces the
  // write. The first operand also guards the dereference of `last_failed_poll`.
  const bool changed =
      !status_.last_failed_poll || error != status_.last_poll_error ||
      (status_.last_successful_poll && *status_.last_successful_poll >= *status_.last_failed_poll);
  status_.last_failed_poll = unix_seconds(clock_.wall_now());
  status_.last_poll_error = std::move(error);
  // The count rises even if the write below is skipped; the next write carries it.
  ++metrics_.poll_errors[std::move(kind)];
  write_locked(changed);
}

void StatusRecorder::command_started(std::string_view command_name,
                                     const host_command::DeploymentSpec& spec) {
  const std::lock_guard guard(mutex_);
  // The duration is measured on the steady clock, so an adjustment of the wall clock cannot
  // distort it.
  command_starts_[in_flight_key(command_name, spec)] = clock_.now();
  status_.in_flight.push_back(
      {spec.deployment_id, std::string(command_name), unix_seconds(clock_.wall_now())});
  write_locked(true);
}

void StatusRecorder::command_ended(std::string_view command_name,
                                   const host_command::DeploymentSpec& spec,
                                   const host_command::CommandError* error) {
  const std::lock_guard guard(mutex_);
  const std::string key = in_flight_key(command_name, spec);
  // Stays 0 when no start was recorded under the key; the command is still counted, in every
  // bucket.
  double seconds = 0;
  if (auto it = command_starts_.find(key); it != command_starts_.end()) {
    seconds = std::chrono::duration<double>(clock_.now() - it->second).count();
    command_starts_.erase(it);
  }
  std::erase_if(status_.in_flight, [&](const CommandInFlight& c) {
    return c.deployment_id == spec.deployment_id && c.command == command_name;
  });
  const std::string outcome = error == nullptr ? "Succeeded" : "Failed";
  status_.recent.push_back({spec.deployment_id, std::string(command_name), outcome,
                            unix_seconds(clock_.wall_now()), seconds});
  // The new entry is already appended, so the eleventh command pushes out the first and ten
  // remain.
  if (status_.recent.size() > kRecentCommands) {
    status_.recent.erase(status_.recent.begin());
  }
  ++metrics_.commands[{std::string(command_name), outcome}];
  // The buckets are cumulative as recorded: a 20-second command raises the one for 30 and every
  // higher bound, seven of the ten. A command longer than 3600 seconds raises none of them and
  // shows only under `+Inf`.
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    if (seconds <= kDurationBuckets[i]) {
      ++metrics_.duration_buckets[i];
    }
  }
  metrics_.duration_sum += seconds;
  ++metrics_.duration_count;
  if (error != nullptr && error->script_error() != nullptr &&
      error->script_error()->error_code() == lifecycle_event::ErrorCode::ScriptTimedOut) {
    ++metrics_.hook_timeouts;
  }
  write_locked(true);
}

void StatusRecorder::stopping() {
  const std::lock_guard guard(mutex_);
  // Nothing sets this back to true, so a command that ends after this point still writes the
  // metrics as down.
  metrics_.up = false;
  write_locked(true);
}

AgentStatus StatusRecorder::snapshot() const {
  const std::lock_guard guard(mutex_);
  return status_;
}

// The caller must hold `mutex_`, which also keeps two threads from writing the files at the same
// time.
void StatusRecorder::write_locked(bool force) {
  const auto now = clock_.now();
  // Nothing is skipped before the first write. An unforced call 59 seconds after the last one
  // returns here; at 60 seconds it writes.
  if (!force && last_write_ && now - *last_write_ < kIdleWriteInterval) {
    return;
  }
  // Set before the outcome is known, so after a failed write repeated polls still wait out the
  // interval before trying again.
  last_write_ = now;
  status_.written = unix_seconds(clock_.wall_now());
  auto written = system::write_file_secure(status_file_, status_.to_json());
  // The metrics are attempted only once the status file is written, so a single result covers both
  // files below.
  if (written && metrics_file_) {
    written = write_public_file(*metrics_file_, metrics_text_locked());
  }
  if (!written && !write_failure_logged_) {
    write_failure_logged_ = true;
    logging::warn("Failed to write the agent's status or metrics file",
                  {{"error", written.error().message()}});
  }
}

// Reads both the status and the counters, so the caller must hold `mutex_` for the two to agree.
std::string StatusRecorder::metrics_text_locked() const {
  std::string out;
  add_family(out, "velmora_agent_info", "gauge", "The running agent's version.");
  out += fmt::format("velmora_agent_info{{version=\"{}\"}} 1\n", label_value(status_.version));
  add_family(out, "velmora_agent_up", "gauge",
             "1 while the agent runs; 0 once it has stopped cleanly.");
  out += fmt::format("velmora_agent_up {}\n", metrics_.up ? 1 : 0);
  add_family(out, "velmora_agent_last_poll_success_timestamp_seconds", "gauge",
             "Unix time of the last successful poll of the commands service (0: none yet).");
  out += fmt::format("velmora_agent_last_poll_success_timestamp_seconds {}\n",
                     status_.last_successful_poll.value_or(0));
  add_family(out, "velmora_agent_poll_errors_total", "counter",
             "Failed polls of the commands service, by kind of failure.");
  for (const auto& [kind, count] : metrics_.poll_errors) {
    out += fmt::format("velmora_agent_poll_errors_total{{kind=\"{}\"}} {}\n", label_value(kind),
                       count);
  }
  add_family(out, "velmora_agent_commands_total", "counter",
             "Deployment commands carried out, by command and outcome.");
  for (const auto& [key, count] : metrics_.commands) {
    out += fmt::format("velmora_agent_commands_total{{command=\"{}\",status=\"{}\"}} {}\n",
                       label_value(key.first), label_value(key.second), count);
  }
  add_family(out, "velmora_agent_command_duration_seconds", "histogram",
             "How long deployment commands took.");
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    out += fmt::format("velmora_agent_command_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                       kDurationBuckets[i], metrics_.duration_buckets[i]);
  }
  // The `+Inf` bucket takes in every command, so it has to equal the `_count` sample; both print
  // `duration_count`.
  out += fmt::format("velmora_agent_command_duration_seconds_bucket{{le=\"+Inf\"}} {}\n",
                     metrics_.duration_count);
  out += fmt::format("velmora_agent_command_duration_seconds_sum {}\n", metrics_.duration_sum);
  out += fmt::format("velmora_agent_command_duration_seconds_count {}\n", metrics_.duration_count);
  add_family(out, "velmora_agent_hook_timeouts_total", "counter",
             "Lifecycle events that failed because a hook script ran out of time.");
  out += fmt::format("velmora_agent_hook_timeouts_total {}\n", metrics_.hook_timeouts);
  add_family(out, "velmora_agent_in_flight_commands", "gauge", "Deployment commands running now.");
  out += fmt::format("velmora_agent_in_flight_commands {}\n", status_.in_flight.size());
  return out;
}

}  // namespace velmora::daemon
