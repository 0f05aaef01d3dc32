// The local deployments of one deployment group, oldest first: what `rollback` deploys again and
// what retention must keep for it.
//
//   <instructions dir>/<group>_history.jsonl   one JSON object per line, agent-only
//
// Entries are added by the deployment that holds the group's lock, so there is one writer at a
// time; each addition rewrites the file through a temporary file, so a reader sees the old list
// or the new one, never a part. The file keeps the newest `kMaxHistoryEntries` entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::host_command {

inline constexpr std::size_t kMaxHistoryEntries = 100;

struct HistoryEntry {
  std::string deployment_id;
  std::string location;     // the revision as given; for a rollback, the one it went back to
  std::string bundle_type;  // as it was deployed
  std::string appspec_filename;
  std::string application_name;
  std::string deployment_group_name;
  std::string file_exists_behavior;
  std::string outcome;  // "Succeeded" or "Failed"
  std::string time;     // when the deployment ended, UTC, "2026-12-18T03:59:44Z"

  bool succeeded() const { return outcome == "Succeeded"; }
  bool operator==(const HistoryEntry&) const = default;
};

// The history file of `group_id` in `instructions_dir`.
std::filesystem::path history_file(const std::filesystem::path& instructions_dir,
                                   std::string_view group_id);

// The entries, oldest first; none when the file is missing. Lines that do not parse (a file
// edited by hand) are skipped.
std::vector<HistoryEntry> read_history(const std::filesystem::path& file);

// Adds `entry` as the newest. The directory must exist.
std::expected<void, std::error_code> append_history(const std::filesystem::path& file,
                                                    const HistoryEntry& entry);

// "2026-12-18T03:59:44Z"
std::string history_time(std::chrono::system_clock::time_point t);

// The deployment a rollback goes back to: the newest that succeeded before the most recent one.
std::optional<HistoryEntry> rollback_target(const std::vector<HistoryEntry>& history);

// The deployments whose directories retention keeps whatever their age: the two newest that
// succeeded, so the target of a rollback is on the host whether the last deployment failed or not.
std::vector<std::string> kept_for_rollback(const std::vector<HistoryEntry>& history);

}  // namespace velmora::host_command
