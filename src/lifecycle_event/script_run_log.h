// The script run log of a deployment: "logs/scripts.log" in the deployment's directory.
//
// One line per lifecycle event and script started, and one per line of script output, each
// stamped with the local time. The newest lines (about 2048 bytes) are also kept in memory so a
// failing script's error can carry them. The file rotates at 64 MiB into scripts.log.1 (newest)
// to scripts.log.7 (oldest). A log whose file cannot be opened, or whose reopen after rotation
// failed, keeps working in memory only.
//
// Not thread-safe by itself: the executor and the script runner's output readers share one log
// through `SharedScriptRunLog`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lifecycle_event/bounded_fifo_vec.h"
#include "lifecycle_event/script_log_file.h"

namespace velmora::lifecycle_event {

inline constexpr std::uint64_t kScriptLogRotateBytes = 64ULL * 1024 * 1024;
inline constexpr int kScriptLogRotatedFiles = 7;

class ScriptRunLog {
 public:
  // Creates the missing parent directories (with `restrict_permissions`, the agent-only secure
  // form) and opens `path` for appending.
  static std::expected<ScriptRunLog, std::error_code> open_with_policy(
      const std::filesystem::path& path, bool restrict_permissions);
  static std::expected<ScriptRunLog, std::error_code> open(const std::filesystem::path& path);
  static ScriptRunLog in_memory();

  // "YYYY-MM-DD HH:MM:SS {prefix}{text}\n" with escape sequences and control characters removed
  // from `text`. Never fails: file errors only lose the file copy of the line.
  void write_line(std::string_view prefix, std::string_view text);

  std::vector<std::string> entries() const { return entries_.to_vec(); }
  std::vector<std::string> into_entries() &&;

  bool has_file() const { return file_.has_value(); }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool restrict_permissions() const { return restrict_permissions_; }

 private:
  ScriptRunLog(std::optional<ScriptLogFile> file, std::optional<std::filesystem::path> path,
               bool restrict_permissions);
  void rotate();

  std::optional<ScriptLogFile> file_;
  BoundedFifoVec entries_;
  std::optional<std::filesystem::path> path_;
  bool restrict_permissions_ = false;
};

// "<dir>/<name>.<n>" for the log at `path` ("scripts.log" when `path` has no file name).
std::filesystem::path rotated_path(const std::filesystem::path& path, int n);

// A script run log behind the one mutex every writer takes.
class SharedScriptRunLog {
 public:
  explicit SharedScriptRunLog(ScriptRunLog log) : log_(std::move(log)) {}

  void write_line(std::string_view prefix, std::string_view text) {
    std::lock_guard lock(mu_);
    log_.write_line(prefix, text);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return log_.entries();
  }

 private:
  mutable std::mutex mu_;
  ScriptRunLog log_;
};

}  // namespace velmora::lifecycle_event
