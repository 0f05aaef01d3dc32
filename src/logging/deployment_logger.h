// The deployment log: lifecycle script output copied, when enabled, into
// "<root_dir>/deployment-logs/<program_name>-deployments.log" as "[local time] text" lines,
// rotated at 64 MiB into ".1" (newest) to ".7".
//
// A `DeploymentLogger` is used by one command's thread at a time.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "logging/agent_logger.h"
#include "system/clock.h"

namespace velmora::logging {

// `path` with its file name replaced by "<file name>.<n>".
std::filesystem::path rotated_path(const std::filesystem::path& path, int n);

class DeploymentLogger {
 public:
  // Creates the directory (owner-only when `restrict_agent_dir`) and opens the log for appending.
  static std::expected<DeploymentLogger, std::error_code> create(
      const LogConfig& config, system::Clock& clock = system::system_clock());

  DeploymentLogger(DeploymentLogger&&) noexcept;
  DeploymentLogger& operator=(DeploymentLogger&&) noexcept;
  DeploymentLogger(const DeploymentLogger&) = delete;
  DeploymentLogger& operator=(const DeploymentLogger&) = delete;
  ~DeploymentLogger();

  // Appends "[YYYY-MM-DD HH:MM:SS.mmm] text\n", rotating first when the file exceeds 64 MiB. After
  // a write that failed (a full disk cuts a line short), the next line starts on a line of its own.
  std::expected<void, std::error_code> log(std::string_view text);

  const std::filesystem::path& path() const { return path_; }

 private:
  DeploymentLogger(std::filesystem::path path, std::FILE* file, system::Clock& clock);
  std::expected<void, std::error_code> rotate();

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  system::Clock* clock_;
  bool line_cut_ = false;  // a write into `file_` failed since its last complete line
};

}  // namespace velmora::logging
