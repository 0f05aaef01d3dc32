// The agent log: every log event of the process, one line each, written by a background thread
// into "<program_name>.log" in the log directory, rotated daily and at 64 MiB.
//
// Logging threads format the line and hand it to a bounded queue; one writer thread alone touches
// the file. When the queue is full a line is dropped rather than blocking a command thread. Lines
// the file cannot take (a full disk, a read-only file system) go to standard error instead.
//
//   auto guard = logging::init_logging(config);   // keep `guard` until the process ends
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "system/clock.h"

namespace velmora::logging {

// The settings of the agent log and the deployment log.
struct LogConfig {
  std::filesystem::path log_dir;
  std::string program_name = "velmora-agent";
  std::filesystem::path root_dir;
  bool verbose = false;
  bool restrict_agent_dir = false;
  bool restrict_log_dir = false;

  // The defaults for the agent base directory `base_dir`: its "log" directory and itself.
  static LogConfig defaults(const std::filesystem::path& base_dir);
};

// Why `init_logging` failed. `text()` is what the command line prints after
// "Failed to initialize logging: ".
class LoggingError {
 public:
  enum class Kind { Io, AlreadyInstalled };

  static LoggingError io(std::error_code cause, std::filesystem::path path) {
    return {Kind::Io, cause, std::move(path)};
  }
  static LoggingError already_installed() { return {Kind::AlreadyInstalled, {}, {}}; }

  Kind kind() const { return kind_; }
  std::error_code cause() const { return cause_; }
  // "{path}: {OS error text}" / "a global log subscriber is already set"
  std::string text() const;

 private:
  LoggingError(Kind kind, std::error_code cause, std::filesystem::path path)
      : kind_(kind), cause_(cause), path_(std::move(path)) {}
  Kind kind_;
  std::error_code cause_;
  std::filesystem::path path_;
};

// Keeps the agent log running. Destroying it writes every queued line, stops the writer thread and
// removes the process-wide sink.
class LogGuard {
 public:
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

  // Blocks until every line queued so far is written (for tests and orderly shutdown).
  void flush();
  // Lines dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  friend std::expected<LogGuard, LoggingError> init_logging(const LogConfig&, system::Clock&);
  class Pipeline;
  explicit LogGuard(std::shared_ptr<Pipeline> pipeline);
  std::shared_ptr<Pipeline> pipeline_;
};

// Creates the log directory (owner-only when `restrict_log_dir`), opens the active log, starts the
// writer and installs the process-wide sink: INFO and above, DEBUG too when `verbose`. `clock`
// gives the dates that drive rotation.
std::expected<LogGuard, LoggingError> init_logging(const LogConfig& config,
                                                   system::Clock& clock = system::system_clock());

// The sink file of the agent log with its rotation. Used by the one writer thread only.
class RotatingWriter {
 public:
  // Opens "<program_name>.log" in `log_dir` for appending; the active file's date is the local date
  // of its last modification.
  static std::expected<RotatingWriter, std::error_code> open(std::filesystem::path log_dir,
                                                             std::string program_name,
                                                             system::Clock& clock);
  RotatingWriter(RotatingWriter&&) noexcept;
  RotatingWriter& operator=(RotatingWriter&&) noexcept;
  ~RotatingWriter();

  // Rotates first when the local date changed or the file holds 64 MiB, then appends `line`. A
  // rotation that fails costs no line: `line` goes to the file still open, and the rotation is
  // tried again a minute later (on the clock's steady time). After a write or flush that failed
  // (a full disk cuts a line short), the next line starts on a line of its own.
  std::expected<void, std::error_code> write(std::string_view line);
  std::expected<void, std::error_code> flush();

  const std::filesystem::path& active_path() const { return active_path_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  RotatingWriter(std::filesystem::path log_dir, std::string program_name, system::Clock& clock);
  std::expected<void, std::error_code> rotate(int today);
  void purge(int today) const;
  std::expected<void, std::error_code> append(std::string_view text);

  std::filesystem::path log_dir_;
  std::string program_name_;
  std::filesystem::path active_path_;
  std::FILE* file_ = nullptr;
  std::uint64_t bytes_ = 0;
  int date_ = 0;  // YYYYMMDD of the active file, local time
  std::chrono::steady_clock::time_point retry_rotation_at_{};
  system::Clock* clock_;
  bool line_cut_ = false;  // a write failed since the last complete line
};

// Local calendar date of `t` as YYYYMMDD.
int local_date(std::chrono::system_clock::time_point t);

}  // namespace velmora::logging
