/*
 * Keeps one small file per deployment and turns it back into a record at the next start. The
 * recording methods all end in `write`, which replaces the whole file with the identifier line and
 * the details of the current stage, so a later stage overwrites the earlier one. Reading goes
 * through `records`: it deletes stale files, lists what is left, sorts by modification time and
 * parses each file with `read_record`; `get_active_deployment` takes the front of that list.
 * Writer and reader share the key constants and the checks on identifier, status and group, so a
 * change to one side has to fit the other.
 */
#include "runtime/deployment_tracker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/text.h"
#include "logging/log.h"
#include "system/env_ops.h"
#include "system/remove_tree.h"
#include "system/secure_files_platform.h"
#include "system/text.h"
#include "system/text_file.h"

namespace velmora::runtime {
namespace fs = std::filesystem;

namespace {

// Counted in bytes once trailing blanks are gone. `check_trackable` uses the same limit as the
// reader and the writer, so an identifier it accepts is not refused later for its length.
constexpr std::size_t kMaxIdentifierLength = 4096;
// The longest file name the file systems the agent runs on accept.
constexpr std::size_t kMaxFileNameBytes = 255;

// A record is a file of its own: links and other entries are never tracking files.
bool is_plain_file(const fs::directory_entry& entry) {
  // The type is taken without following links, so a link to a regular file does not count as
  // regular. An entry whose status cannot be read is not regular either and is skipped instead of
  // ending the scan.
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

// Spaces, control characters and anything outside ASCII are refused in record contents.
bool is_printable_ascii_word(std::string_view text) {
  // True for an empty text too, so callers test for emptiness themselves. The space is byte 32 and
  // fails, which keeps a process group line distinct from the "state ..." and "outcome ..." lines.
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 32 && byte < 127;
  });
}

// ".<id>.tmp.<pid>": what an atomic write leaves behind when it is cut short; the writer's
// process id, or none when `name` is not such a file.
std::optional<std::string_view> temporary_file_writer(std::string_view name) {
  const std::size_t marker = name.rfind(".tmp.");
  // A marker below 2 means there is no id between the leading dot and ".tmp.": ".tmp.42" gives 0
  // and "..tmp.42" gives 1. For ".d-1.tmp.42" the marker is 4, the process id starts at 9 and the
  // result is "42".
  if (!name.starts_with('.') || marker == std::string_view::npos || marker < 2) {
    return std::nullopt;
  }
  const std::string_view pid = name.substr(marker + 5);
  if (pid.empty() || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // A view into `name`: the caller's string has to outlive it.
  return pid;
}

bool is_temporary_file_name(std::string_view name) {
  return temporary_file_writer(name).has_value();
}

// Far longer than any process group record the agent writes.
constexpr std::size_t kMaxScriptGroupLength = 256;

constexpr std::string_view kNotStartedLine = "state not-started";
constexpr std::string_view kOutcomeKey = "outcome ";
// The diagnostics document follows this key up to the end of the file, as it was given.
constexpr std::string_view kDiagnosticsKey = "\ndiagnostics ";

// Exact and case-sensitive. `record_outcome` and `read_record` both use it, so a status that was
// accepted for writing is recognised when it is read back.
bool is_status(std::string_view status) {
  return status == "Succeeded" || status == "Failed";
}

// The defaults describe a file that holds the identifier alone: a command that was running, with
// no script group and no outcome.
struct RecordContent {
  std::string identifier;
  std::optional<std::string> script_group;
  bool started = true;
  std::optional<CommandOutcome> outcome;
};

// The identifier line, then the lines of `DeploymentTracker`'s record format. Files of older
// agents hold the identifier alone or with a process group line; a line that is none of these is
// no reason to leave the command unreported and is passed over.
std::expected<RecordContent, DeploymentTrackerError> read_record(const fs::path& path,
                                                                 const std::string& name) {
  if (!system::is_valid_utf8(name)) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id("Invalid file name"));
  }
  auto content = system::read_text_file(path);
  if (!content) {
    return std::unexpected(DeploymentTrackerError::io(content.error(), path));
  }
  std::string_view text = *content;
  std::optional<std::string> diagnostics;
  // The diagnostics are cut off before the lines are parsed, at the first match of the key. Their
  // text may contain line breaks, and a line such as "outcome Failed" inside them would otherwise
  // be taken for part of the record. Keeping `at + 1` characters leaves the line break that ends
  // the outcome line.
  if (const std::size_t at = text.find(kDiagnosticsKey); at != std::string_view::npos) {
    diagnostics = std::string(text.substr(at + kDiagnosticsKey.size()));
    text = text.substr(0, at + 1);
  }
  // The diagnostics are already split off here, so stray bytes in them do not make the record
  // unreadable.
  if (!system::is_valid_utf8(text)) {
    return std::unexpected(
        DeploymentTrackerError::io(std::make_error_code(std::errc::illegal_byte_sequence), path));
  }
  RecordContent record;
  std::optional<std::string> status;
  const std::size_t line_end = text.find('\n');
  // `start` is the line break before the line being read. For "abc\nstate not-started\n" it begins
  // at 3, `end` is 21 and the line is the 17 characters between; the next round reads an empty
  // line and stops at the size, 22. Without a line break `start` is `npos` and the loop does not
  // run.
  for (std::size_t start = line_end; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start + 1), text.size());
    const std::string_view line = system::trim_whitespace(text.substr(start + 1, end - start - 1));
    start = end;
    // An outcome line with an unknown status falls through to the group test and fails there
    // because of its space. Of several group lines the first is kept, of several valid outcome
    // lines the last.
    if (line == kNotStartedLine) {
      record.started = false;
    } else if (line.starts_with(kOutcomeKey) && is_status(line.substr(kOutcomeKey.size()))) {
      status = std::string(line.substr(kOutcomeKey.size()));
    } else if (!record.script_group && !line.empty() && line.size() <= kMaxScriptGroupLength &&
               is_printable_ascii_word(line)) {
      record.script_group = std::string(line);
    }
  }
  // An outcome counts only with both parts. A status without diagnostics leaves `outcome` empty,
  // and the record then reads as a command that has not finished.
  if (status && diagnostics) {
    record.outcome = CommandOutcome{std::move(*status), std::move(*diagnostics)};
  }
  auto identifier = validate_host_command_identifier(text.substr(0, line_end));
  if (!identifier) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id(identifier.error()));
  }
  record.identifier = std::move(*identifier);
  return record;
}

}  // namespace

DeploymentTrackerError::DeploymentTrackerError(Kind kind, std::string message,
                                               std::error_code cause)
    : kind_(kind), message_(std::move(message)), cause_(cause) {}

DeploymentTrackerError DeploymentTrackerError::invalid_deployment_id(std::string message) {
  return DeploymentTrackerError(Kind::InvalidDeploymentId, std::move(message), {});
}

DeploymentTrackerError DeploymentTrackerError::io(std::error_code cause, const fs::path& path) {
  return DeploymentTrackerError(Kind::Io, path.string(), cause);
}

std::string DeploymentTrackerError::text() const {
  if (kind_ == Kind::InvalidDeploymentId) {
    return fmt::format("Invalid deployment ID: {}", message_);
  }
  return fmt::format("IO error: {}: {}", message_, cause_.message());
}

std::expected<fs::path, std::string> tracking_file_path(const fs::path& dir,
                                                        std::string_view deployment_id) {
  if (deployment_id.empty() || deployment_id.find('/') != std::string_view::npos ||
      deployment_id.find('\\') != std::string_view::npos ||
      deployment_id.find("..") != std::string_view::npos) {
    return std::unexpected(fmt::format("deployment_id contains path traversal characters: {}",
                                       config::quote_escaped(deployment_id)));
  }
  return dir / fs::path(std::string(deployment_id));
}

std::expected<std::string, std::string> validate_host_command_identifier(std::string_view text) {
  // Only the end is trimmed: "abc\r\n" becomes "abc", while " abc" keeps its leading space and is
  // refused below.
  const std::size_t end = text.find_last_not_of(" \t\n\r");
  if (end == std::string_view::npos) {
    return std::unexpected("tracking file is empty or whitespace-only");
  }
  const std::string_view kept = text.substr(0, end + 1);
  if (kept.size() > kMaxIdentifierLength) {
    return std::unexpected(fmt::format("tracking file content exceeds {} chars (got {})",
                                       kMaxIdentifierLength, kept.size()));
  }
  if (!is_printable_ascii_word(kept)) {
    return std::unexpected("tracking file contains non-ASCII or control characters");
  }
  return std::string(kept);
}

std::expected<void, std::string> check_trackable(std::string_view deployment_id,
                                                 std::string_view host_command_identifier) {
  // Stricter than `validate_host_command_identifier`, which would accept "abc " and store "abc";
  // here the trailing space is an error, so the stored identifier equals the one received.
  if (host_command_identifier.empty()) {
    return std::unexpected("the host command identifier is empty");
  }
  if (host_command_identifier.size() > kMaxIdentifierLength) {
    return std::unexpected(fmt::format("the host command identifier is {} bytes long, more than {}",
                                       host_command_identifier.size(), kMaxIdentifierLength));
  }
  if (!is_printable_ascii_word(host_command_identifier)) {
    return std::unexpected(
        fmt::format("the host command identifier {} contains spaces, control characters or "
                    "non-ASCII characters",
                    config::quote_escaped(host_command_identifier)));
  }
  if (deployment_id.size() > kMaxFileNameBytes) {
    return std::unexpected(
        fmt::format("the deployment id is {} bytes long, more than the {} a file name can hold",
                    deployment_id.size(), kMaxFileNameBytes));
  }
  // Called for its checks alone, which also refuse an empty id; the directory is left empty
  // because the path is dropped.
  if (auto path = tracking_file_path({}, deployment_id); !path) {
    return std::unexpected(path.error());
  }
  if (std::ranges::any_of(deployment_id, [](char c) {
        // Where `char` is signed, the bytes of a non-ASCII character are negative and would pass
        // as below 32. The cast keeps such ids acceptable: byte 0xC3 is compared as 195, not -61.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127;
      })) {
    return std::unexpected(fmt::format("the deployment id {} contains control characters",
                                       config::quote_escaped(deployment_id)));
  }
  return {};
}

// The clock is held by reference and has to outlive the tracker. `file_ops` is dereferenced on
// every write without a test, so it must not be null.
FileBasedDeploymentTracker::FileBasedDeploymentTracker(
    fs::path tracking_dir, std::chrono::seconds stale_age,
    std::shared_ptr<system::PlatformFileOperations> file_ops, bool restrict_dir,
    system::Clock& clock)
    : tracking_dir_(std::move(tracking_dir)),
      stale_age_(stale_age),
      file_ops_(std::move(file_ops)),
      restrict_dir_(restrict_dir),
      clock_(clock) {}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::record_not_started(
    std::string_view deployment_id, std::string_view host_command_identifier) {
  return write(deployment_id, host_command_identifier, fmt::format("\n{}\n", kNotStartedLine));
}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::start_tracking(
    std::string_view deployment_id, std::string_view host_command_identifier) {
  // No group means no details, so the file shrinks to the identifier alone. That also drops a
  // "state not-started" line written earlier, which is how the command becomes started.
  return track_script_group(deployment_id, host_command_identifier, std::nullopt);
}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::track_script_group(
    std::string_view deployment_id, std::string_view host_command_identifier,
    std::optional<std::string_view> script_group) {
  // These are the conditions `read_record` puts on a group line. A value outside them would be
  // passed over on reading, and the script's group would be lost after a restart.
  if (script_group && (script_group->empty() || script_group->size() > kMaxScriptGroupLength ||
                       !is_printable_ascii_word(*script_group))) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id(
        "a process group record is 1 to 256 printable ASCII characters without spaces"));
  }
  return write(deployment_id, host_command_identifier,
               script_group ? fmt::format("\n{}\n", *script_group) : std::string());
}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::record_outcome(
    std::string_view deployment_id, std::string_view host_command_identifier,
    const CommandOutcome& outcome) {
  if (!is_status(outcome.status)) {
    return std::unexpected(
        DeploymentTrackerError::invalid_deployment_id("an outcome is \"Succeeded\" or \"Failed\""));
  }
  // `kDiagnosticsKey` brings its own leading line break, so none stands in the format. "Failed"
  // with "{}" gives the lines "outcome Failed" and "diagnostics {}" after the identifier; the
  // diagnostics go last because the reader takes everything after their key.
  return write(
      deployment_id, host_command_identifier,
      fmt::format("\n{}{}{}{}", kOutcomeKey, outcome.status, kDiagnosticsKey, outcome.diagnostics));
}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::write(
    std::string_view deployment_id, std::string_view host_command_identifier,
    std::string_view details) {
  // Checked before the directory is created, so a refused identifier leaves the disk untouched.
  // The trimmed result has no line break, and the one that starts `details` therefore ends the
  // first line.
  auto identifier = validate_host_command_identifier(host_command_identifier);
  if (!identifier) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id(identifier.error()));
  }
  const std::string content = *identifier + std::string(details);
  if (auto made = system::create_dir(tracking_dir_, restrict_dir_); !made) {
    return std::unexpected(DeploymentTrackerError::io(made.error(), tracking_dir_));
  }
  auto path = tracking_file_path(tracking_dir_, deployment_id);
  if (!path) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id(path.error()));
  }
  auto written = file_ops_->write_with_retry(*path, std::as_bytes(std::span(content)));
  if (!written) {
    return std::unexpected(DeploymentTrackerError::io(written.error(), *path));
  }
  return {};
}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::stop_tracking(
    std::string_view deployment_id) {
  auto path = tracking_file_path(tracking_dir_, deployment_id);
  if (!path) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id(path.error()));
  }
  std::error_code ec;
  if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found || ec) {
    logging::warn("the tracking file does not exist", {{"path", *path}});
    return {};
  }
  // `remove` returns false without an error when the file vanished after the check above; that
  // counts as success, since the record is gone.
  if (!fs::remove(*path, ec) && ec) {
    return std::unexpected(DeploymentTrackerError::io(ec, *path));
  }
  return {};
}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::clean_all() {
  if (auto removed = system::remove_tree(tracking_dir_); !removed) {
    return std::unexpected(DeploymentTrackerError::io(removed.error(), tracking_dir_));
  }
  return {};
}

void FileBasedDeploymentTracker::remove_stale_files() const {
  std::error_code ec;
  fs::directory_iterator it(tracking_dir_, ec);
  if (ec) {
    // Cleanup is best effort: a failure is printed and the caller carries on with the records that
    // are there.
    std::fprintf(stderr, "Warning: could not read tracking directory for stale cleanup: %s\n",
                 tracking_dir_.string().c_str());
    return;
  }
  const auto now = clock_.wall_now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const fs::directory_entry& entry = *it;
    if (!is_plain_file(entry)) {
      continue;
    }
    // Only this process writes records (the agent directory's lock keeps a second worker out),
    // so a temporary file of another process id was left by an agent that died mid-write; it
    // holds nothing that was ever a record and would stay forever.
    const std::string name = entry.path().filename().string();
    const auto writer = temporary_file_writer(name);
    // A temporary file of this process may belong to a write still going on in another thread, so
    // it is not deleted here but falls under the age rule below.
    if (writer && *writer != std::to_string(system::platform::current_process_id())) {
      std::error_code remove_ec;
      fs::remove(entry.path(), remove_ec);
      continue;
    }
    std::error_code time_ec;
    const auto modified = entry.last_write_time(time_ec);
    if (time_ec) {
      continue;
    }
    const auto modified_sys = std::chrono::file_clock::to_sys(modified);
    // A modification time ahead of the clock, as after the clock was set back, counts as age zero,
    // so the record stays. The limit itself is still kept: with 86400 seconds, a file exactly that
    // old survives and one a second older is deleted.
    const auto age =
        modified_sys > now ? std::chrono::system_clock::duration::zero() : now - modified_sys;
    if (age > stale_age_) {
      std::error_code remove_ec;
      fs::remove(entry.path(), remove_ec);
      if (remove_ec) {
        std::fprintf(stderr, "Warning: Failed to delete stale tracking file %s: %s\n",
                     entry.path().string().c_str(), remove_ec.message().c_str());
      }
    }
  }
}

std::expected<std::vector<TrackingRecord>, DeploymentTrackerError>
FileBasedDeploymentTracker::records() {
  std::error_code ec;
  if (fs::is_directory(tracking_dir_, ec)) {
    remove_stale_files();
  }

  fs::directory_iterator it(tracking_dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return std::vector<TrackingRecord>{};
  }
  if (ec) {
    return std::unexpected(DeploymentTrackerError::io(ec, tracking_dir_));
  }
  struct Found {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Found> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return std::unexpected(DeploymentTrackerError::io(ec, tracking_dir_));
    }
    const fs::directory_entry& entry = *it;
    if (!is_plain_file(entry) || is_temporary_file_name(entry.path().filename().string())) {
      continue;
    }
    std::error_code time_ec;
    const auto modified = entry.last_write_time(time_ec);
    if (time_ec) {
      return std::unexpected(DeploymentTrackerError::io(time_ec, entry.path()));
    }
    found.push_back({entry.path(), modified});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // test inside it runs. Without this check a listing cut short would pass for a complete one.
  if (ec) {
    return std::unexpected(DeploymentTrackerError::io(ec, tracking_dir_));
  }
  // The times were read once while listing, so a record rewritten meanwhile cannot upset the
  // comparison. Stable sorting keeps the listing order among equal times.
  std::ranges::stable_sort(found, std::ranges::greater{}, &Found::modified);

  std::vector<TrackingRecord> result;
  result.reserve(found.size());
  for (const Found& f : found) {
    std::string name = f.path.filename().string();
    auto content = read_record(f.path, name);
    if (!content) {
      // The error takes the identifier's place and the record keeps its position. The remaining
      // values are the defaults and say nothing about the command.
      result.push_back(
          {std::move(name), std::unexpected(content.error()), std::nullopt, true, std::nullopt});
      continue;
    }
    result.push_back({std::move(name), std::move(content->identifier),
                      std::move(content->script_group), content->started,
                      std::move(content->outcome)});
  }
  return result;
}

std::expected<std::optional<ActiveDeployment>, DeploymentTrackerError>
FileBasedDeploymentTracker::get_active_deployment() {
  auto all = records();
  if (!all) {
    return std::unexpected(all.error());
  }
  if (all->empty()) {
    return std::nullopt;
  }
  TrackingRecord& newest = all->front();
  // An unreadable newest record is returned as an error; there is no falling back to an older one,
  // which would name the wrong command as the active one.
  if (!newest.host_command_identifier) {
    return std::unexpected(newest.host_command_identifier.error());
  }
  return ActiveDeployment{std::move(newest.deployment_id),
                          std::move(*newest.host_command_identifier)};
}

}  // namespace velmora::runtime
