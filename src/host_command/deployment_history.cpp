/*
 * Keeps a group's deployments as one JSON object per line and picks rollback candidates from them.
 * The `kFields` table drives both writing and parsing, so a field added there is written and
 * required alike. `append_history` reads the whole list, adds to it and rewrites the file, taking
 * no lock itself. `rollback_target` and `kept_for_rollback` scan a list already read, from the
 * back, where the newest entries are.
 */
#include "host_command/deployment_history.h"

#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "system/local_time.h"
#include "system/secure_files.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;

// Every field of an entry, in the order a line holds them.
constexpr std::pair<const char*, std::string HistoryEntry::*> kFields[] = {
    {"deployment_id", &HistoryEntry::deployment_id},
    {"location", &HistoryEntry::location},
    {"bundle_type", &HistoryEntry::bundle_type},
    {"appspec_filename", &HistoryEntry::appspec_filename},
    {"application_name", &HistoryEntry::application_name},
    {"deployment_group_name", &HistoryEntry::deployment_group_name},
    {"file_exists_behavior", &HistoryEntry::file_exists_behavior},
    {"outcome", &HistoryEntry::outcome},
    {"time", &HistoryEntry::time}};

nlohmann::ordered_json to_json(const HistoryEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, member] : kFields)
    j[key] = e.*member;
  return j;
}

std::optional<HistoryEntry> from_line(const std::string& line) {
  // With exceptions off, malformed text gives a discarded value, which the object test below turns
  // away along with arrays and bare numbers.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object())
    return std::nullopt;
  HistoryEntry e;
  for (const auto& [key, member] : kFields) {
    const auto it = j.find(key);
    // One missing or non-string field drops the whole line, while unknown keys are ignored.
    if (it == j.end() || !it->is_string())
      return std::nullopt;
    e.*member = it->get<std::string>();
  }
  return e;
}

}  // namespace

fs::path history_file(const fs::path& instructions_dir, std::string_view group_id) {
  return instructions_dir / fmt::format("{}_history.jsonl", group_id);
}

std::vector<HistoryEntry> read_history(const fs::path& file) {
  std::vector<HistoryEntry> entries;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (auto entry = from_line(line))
      entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<void, std::error_code> append_history(const fs::path& file,
                                                    const HistoryEntry& entry) {
  // Lines skipped here are not written back, so an unparsable line disappears from the file at the
  // next append.
  std::vector<HistoryEntry> entries = read_history(file);
  entries.push_back(entry);
  // The size test keeps the unsigned subtraction from wrapping; 101 entries give 1, which drops
  // the oldest.
  const std::size_t first =
      entries.size() > kMaxHistoryEntries ? entries.size() - kMaxHistoryEntries : 0;
  std::string text;
  for (std::size_t i = first; i < entries.size(); ++i) {
    // Without indentation an entry stays on one line, and invalid UTF-8 is replaced instead of
    // throwing.
    text += to_json(entries[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
  }
  return system::write_file_secure(file, text);
}

std::string history_time(std::chrono::system_clock::time_point t) {
  const std::tm tm = system::to_utc_tm(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<HistoryEntry> rollback_target(const std::vector<HistoryEntry>& history) {
  if (history.size() < 2)
    return std::nullopt;
  // Skips the newest entry whatever its outcome: A succeeded, B failed, C succeeded gives A. The
  // size check above keeps `rbegin() + 1` in range.
  for (auto it = history.rbegin() + 1; it != history.rend(); ++it) {
    if (it->succeeded())
      return *it;
  }
  return std::nullopt;
}

std::vector<std::string> kept_for_rollback(const std::vector<HistoryEntry>& history) {
  std::vector<std::string> kept;
  for (auto it = history.rbegin(); it != history.rend() && kept.size() < 2; ++it) {
    if (it->succeeded())
      kept.push_back(it->deployment_id);
  }
  return kept;
}

}  // namespace velmora::host_command
