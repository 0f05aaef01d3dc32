/*
 * Appends timestamped lines to a deployment log that several loggers may share by name, moving it
 * into numbered copies when it grows too large. Each log() call first makes sure its open file is
 * still the one the path names, then asks that file for its size, rotates if needed, and writes
 * and flushes the line. Errors go back to the caller, and a call that finds no open file tries to
 * open one again.
 */
#include "logging/deployment_logger.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "logging/log_file.h"
#include "system/local_time.h"
#include "system/secure_files.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxBytes = 67108863;  // rotate once the file holds more
constexpr int kRotatedFiles = 7;

std::error_code errno_code() {
  return {errno, std::generic_category()};
}

// "2026-03-20 14:05:09.123" in local time.
std::string local_timestamp(std::chrono::system_clock::time_point t) {
  const std::tm tm = system::to_local_tm(t);
  // The remainder is the part of a second: 1700000000123 ms gives 123. Times before 1970 can give
  // a negative remainder, which is printed as 000.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis < 0 ? 0 : millis);
}

}  // namespace

std::filesystem::path rotated_path(const std::filesystem::path& path, int n) {
  return path.parent_path() / fmt::format("{}.{}", path.filename().string(), n);
}

DeploymentLogger::DeploymentLogger(std::filesystem::path path, std::FILE* file,
                                   system::Clock& clock)
    : path_(std::move(path)), file_(file), clock_(&clock) {}

DeploymentLogger::DeploymentLogger(DeploymentLogger&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::exchange(other.file_, nullptr)),
      clock_(other.clock_),
      line_cut_(other.line_cut_) {}

DeploymentLogger& DeploymentLogger::operator=(DeploymentLogger&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr)
      std::fclose(file_);
    path_ = std::move(other.path_);
    file_ = std::exchange(other.file_, nullptr);
    clock_ = other.clock_;
    line_cut_ = other.line_cut_;
  }
  return *this;
}

DeploymentLogger::~DeploymentLogger() {
  if (file_ != nullptr)
    std::fclose(file_);
}

std::expected<DeploymentLogger, std::error_code> DeploymentLogger::create(const LogConfig& config,
                                                                          system::Clock& clock) {
  const fs::path dir = config.root_dir / "deployment-logs";
  if (auto made = system::create_dir(dir, config.restrict_agent_dir); !made)
    return std::unexpected(made.error());
  fs::path path = dir / fmt::format("{}-deployments.log", config.program_name);
  auto file = open_log_for_append(path);
  if (!file)
    return std::unexpected(file.error());
  return DeploymentLogger(std::move(path), *file, clock);
}

std::expected<void, std::error_code> DeploymentLogger::rotate() {
  std::error_code ec;
  // A missing .7 is no error: remove then returns false and leaves ec clear.
  fs::remove(rotated_path(path_, kRotatedFiles), ec);
  if (ec)
    return std::unexpected(ec);
  // Runs downward so that each target name is free: .6 moves to .7 first and .1 to .2 last. Gaps
  // in the numbering are skipped.
  for (int n = kRotatedFiles - 1; n >= 1; --n) {
    const fs::path from = rotated_path(path_, n);
    if (!fs::exists(from, ec)) {
      if (ec)
        return std::unexpected(ec);
      continue;
    }
    fs::rename(from, rotated_path(path_, n + 1), ec);
    if (ec)
      return std::unexpected(ec);
  }
  std::fclose(file_);
  file_ = nullptr;
  line_cut_ = false;
  fs::rename(path_, rotated_path(path_, 1), ec);
  // Opened whether or not the rename worked, so that the logger still has a file for later lines;
  // the rename's error is reported below.
  auto file = open_log_for_append(path_);
  if (file)
    file_ = *file;
  if (ec)
    return std::unexpected(ec);
  if (!file)
    return std::unexpected(file.error());
  return {};
}

std::expected<void, std::error_code> DeploymentLogger::log(std::string_view text) {
  // Several hook commands may share the log: when another one rotated it (or it was deleted),
  // this logger's file is no longer the log, so it follows the name instead of writing into ".1".
  if (file_ != nullptr && !names_open_file(path_, file_)) {
    std::fclose(file_);
    file_ = nullptr;
    line_cut_ = false;
  }
  if (file_ == nullptr) {
    auto file = open_log_for_append(path_);
    if (!file)
      return std::unexpected(file.error());
    file_ = *file;
  }
  // Asked of the file itself rather than counted here, since other writers may append to the same
  // log.
  auto size = open_file_size(file_);
  if (!size)
    return std::unexpected(size.error());
  if (*size > kMaxBytes) {
    if (auto rotated = rotate(); !rotated)
      return rotated;
  }
  // What a failed write left of the previous line is ended rather than glued to this one.
  const std::string line =
      fmt::format("{}[{}] {}\n", line_cut_ ? "\n" : "", local_timestamp(clock_->wall_now()), text);
  // Each line is flushed at once, so a full disk is reported by the call that wrote the line.
  // line_cut_ is cleared only when both steps succeed.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    const std::error_code error = errno_code();
    std::clearerr(file_);
    line_cut_ = true;
    return std::unexpected(error);
  }
  line_cut_ = false;
  return {};
}

}  // namespace velmora::logging
