/*
 * Builds the answer to a status query from two sources in the agent directory: the lock decides
 * whether an agent runs and under which pid, and the status file adds what it is doing.
 * `status_report` asks for the lock's holder first; an error or a free lock ends the report there
 * with its own exit code. Otherwise the file is read, kept if its pid matches the holder's, and
 * rendered as aligned text or as one JSON object.
 */
#include "daemon/status_report.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/agent_lock.h"
#include "daemon/agent_status.h"
#include "system/file_lock.h"
#include "system/local_time.h"
#include "system/secure_files.h"

namespace velmora::daemon {
namespace {

using nlohmann::json;
using Seconds = std::chrono::seconds;

constexpr std::size_t kStatusFileLimit = 1024 * 1024;

// Texts that came from outside (an error from the network, a command name) shown without the
// control characters that could rewrite the operator's terminal.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The unsigned value matters where char is signed: a UTF-8 byte such as 0xc3 would be negative
    // there, pass the `< 0x20` test and be escaped. The byte 0x1b comes out as the four characters
    // \x1b.
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
  }
  return out;
}

std::string utc_text(std::int64_t unix_seconds) {
  const std::tm t = system::to_utc_tm(std::chrono::system_clock::time_point(Seconds(unix_seconds)));
  // tm counts years from 1900 and months from 0, so 126 and 0 print as 2026-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// "1d 2h 3m 4s", leading zero units left out.
std::string span_text(std::int64_t seconds) {
  // A moment later than `now`, as after the clock was set back, counts as zero instead of giving
  // negative units.
  if (seconds < 0) {
    seconds = 0;
  }
  std::string out;
  for (const auto& [unit, size] :
       {std::pair{"d", 86400}, std::pair{"h", 3600}, std::pair{"m", 60}}) {
    // Once a larger unit is written the smaller ones follow even at zero: 3605 skips days, gives
    // 1h and leaves 5, then gives 0m, and ends as "1h 0m 5s".
    if (seconds >= size || !out.empty()) {
      out += fmt::format("{}{} ", seconds / size, unit);
      seconds %= size;
    }
  }
  return out + fmt::format("{}s", seconds);
}

std::string moment_text(const std::optional<std::int64_t>& at, std::int64_t now) {
  if (!at) {
    return "none";
  }
  return fmt::format("{} ({} ago)", utc_text(*at), span_text(now - *at));
}

// An unreadable file, text that does not parse and another agent's pid all come back as none, so
// the caller still reports a running agent, without details.
std::optional<AgentStatus> status_of(const std::filesystem::path& pid_dir, std::uint64_t pid) {
  const auto text = system::read_regular_file(status_file_path(pid_dir), kStatusFileLimit);
  if (!text) {
    return std::nullopt;
  }
  auto status = AgentStatus::from_json(*text);
  // Left by an earlier agent: says nothing about this one.
  if (!status || status->pid != pid) {
    return std::nullopt;
  }
  return status;
}

std::string running_text(std::uint64_t pid, const std::optional<AgentStatus>& status,
                         std::int64_t now) {
  std::string out = fmt::format("velmora-agent is running (pid {})\n", pid);
  if (!status) {
    return out + "It has not written its status yet.\n";
  }
  // Pads the label with its colon to 22 columns; the hand-spaced "Recent commands:" line below
  // matches with 16 characters and 6 blanks.
  const auto line = [&out](std::string_view name, const std::string& value) {
    out += fmt::format("{:<22}{}\n", fmt::format("{}:", name), value);
  };
  line("Version", shown(status->version));
  line("Started",
       fmt::format("{} (up {})", utc_text(status->started), span_text(now - status->started)));
  line("Commands endpoint",
       status->commands_endpoint.empty() ? "not resolved yet" : shown(status->commands_endpoint));
  line("Host identity",
       status->host_identifier.empty() ? "not resolved yet" : shown(status->host_identifier));
  line("Last successful poll", moment_text(status->last_successful_poll, now));
  line("Last failed poll", status->last_failed_poll
                               ? fmt::format("{}: {}", moment_text(status->last_failed_poll, now),
                                             shown(status->last_poll_error))
                               : "none");
  if (status->in_flight.empty()) {
    line("In flight", "nothing");
  }
  for (const CommandInFlight& c : status->in_flight) {
    line("In flight",
         fmt::format("{} of {} since {} ({})", shown(c.command), shown(c.deployment_id),
                     utc_text(c.since), span_text(now - c.since)));
  }
  out += status->recent.empty() ? "Recent commands:      none\n" : "Recent commands:\n";
  // Walks from the end, so the entry stored last is printed first.
  for (auto it = status->recent.rbegin(); it != status->recent.rend(); ++it) {
    out += fmt::format("  {}  {}  {}  {}  {:.1f}s\n", utc_text(it->ended), shown(it->deployment_id),
                       shown(it->command), shown(it->outcome), it->duration_seconds);
  }
  out += fmt::format("(as of {})\n", utc_text(status->written));
  return out;
}

json running_json(std::uint64_t pid, const std::optional<AgentStatus>& status, std::int64_t now) {
  json document = {{"running", true}, {"pid", pid}};
  if (status) {
    json written = json::parse(status->to_json());
    // The pid already in `document` came from the lock; update() overwrites keys that both objects
    // have.
    written.erase("pid");
    document.update(written);
    document["uptime_seconds"] = now - status->started;
  }
  return document;
}

}  // namespace

StatusReport status_report(const std::filesystem::path& pid_dir, bool as_json,
                           std::chrono::system_clock::time_point now) {
  // Two layers: an error means the lock could not be examined, an empty value that nobody holds
  // it.
  const auto holder = system::FileLock::holder_of(agent_lock_path(pid_dir));
  if (!holder) {
    const std::string error = fmt::format(
        "cannot examine {}: {}", agent_lock_path(pid_dir).string(), holder.error().message());
    return {kStatusUnknown, as_json ? json{{"running", nullptr}, {"error", error}}.dump() + "\n"
                                    : fmt::format("velmora-agent status unknown: {}\n", error)};
  }
  if (!*holder) {
    return {kStatusNotRunning, as_json ? json{{"running", false}}.dump() + "\n"
                                       : std::string("velmora-agent is not running\n")};
  }
  const std::uint64_t pid = system::holder_pid(**holder).value_or(0);
  const auto status = status_of(pid_dir, pid);
  const std::int64_t now_seconds =
      std::chrono::duration_cast<Seconds>(now.time_since_epoch()).count();
  // Invalid UTF-8 in a string is replaced by U+FFFD here; dump() with its default handler would
  // throw.
  return {kStatusRunning, as_json ? running_json(pid, status, now_seconds)
                                            .dump(-1, ' ', false, json::error_handler_t::replace) +
                                        "\n"
                                  : running_text(pid, status, now_seconds)};
}

}  // namespace velmora::daemon
