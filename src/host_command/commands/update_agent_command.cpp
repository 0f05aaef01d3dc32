/*
 * Updates the agent by downloading an install script into a fresh private directory and running it
 * with the system shell. `execute` checks that the platform allows it and that a client is set,
 * creates the directory and ties its removal to a guard; `download_and_run` then fetches, runs and
 * judges the script. Each script run that could be started and captured is offered to the updater
 * log, whatever its exit code. Trouble with that log is only warned about and leaves the command's
 * result alone.
 */
#include "host_command/commands/update_agent_command.h"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "config/agent_config.h"
#include "host_command/commands/install_script_process.h"
#include "lifecycle_event/output_text.h"
#include "logging/log.h"
#include "system/remove_tree.h"
#include "system/text.h"

namespace velmora::host_command {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kObjectKey = "latestv2/install";
constexpr std::string_view kShell = "/bin/sh";
constexpr std::string_view kPackageType = "auto";
constexpr std::string_view kSuccessLine = "Update installed successfully";

// Always UTC with whole seconds, which the fixed "Z" at the end relies on.
std::string utc_now() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

// Removes the script's private directory however `execute` returns.
class TempDirGuard {
 public:
  explicit TempDirGuard(fs::path dir) : dir_(std::move(dir)) {}
  // Not copyable, since a destroyed copy would remove the directory while the script still needs
  // it.
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  // A destructor has no way to return the error, so a failed removal is ignored and the directory
  // stays behind.
  ~TempDirGuard() { static_cast<void>(system::remove_tree(dir_)); }

 private:
  fs::path dir_;
};

}  // namespace

UpdateAgentCommand::UpdateAgentCommand(std::string region,
                                       std::unique_ptr<ulvax_clients::BluvoClient> bluvo_client,
                                       fs::path updater_log)
    : region_(std::move(region)),
      bluvo_client_(std::move(bluvo_client)),
      updater_log_(std::move(updater_log)) {}

UpdateAgentCommand::UpdateAgentCommand(std::string region,
                                       std::unique_ptr<ulvax_clients::BluvoClient> bluvo_client)
    : UpdateAgentCommand(std::move(region), std::move(bluvo_client),
                         config::paths::updater_log_path()) {}

// Region "us-east-1" gives "ulvax-velmora-us-east-1"; the region is not checked, so an empty one
// leaves a trailing dash.
std::string UpdateAgentCommand::bucket_name(std::string_view region) {
  return fmt::format("ulvax-velmora-{}", region);
}

std::expected<std::vector<std::string>, CommandError> UpdateAgentCommand::execute() {
  logging::info("UpdateDeploymentAgent command received");
  // Comes first, so a platform that refuses gives its reason even when no client is set.
  if (const auto refusal = self_update_refusal()) {
    return std::unexpected(CommandError(std::string(*refusal)));
  }
  if (!bluvo_client_) {
    return std::unexpected(CommandError("Bluvo client not configured for agent update"));
  }
  // The script lives in a directory of its own so that nobody else on the host can swap the
  // file between download and run.
  auto dir = create_private_temp_dir("update");
  if (!dir) {
    return std::unexpected(CommandError::from_error_code(dir.error()));
  }
  // Created only once the directory exists, and destroyed after `download_and_run` has returned,
  // so the script stays in place for its whole run.
  TempDirGuard guard(*dir);
  return download_and_run(*dir / "install");
}

std::expected<std::vector<std::string>, CommandError> UpdateAgentCommand::download_and_run(
    const fs::path& script) const {
  auto downloaded = bluvo_client_->download_to_file(bucket_name(region_), std::string(kObjectKey),
                                                    std::nullopt, script);
  if (!downloaded) {
    return std::unexpected(CommandError(downloaded.error().text()));
  }
  logging::info("Downloaded agent install script", {{"path", script}, {"key", kObjectKey}});
  std::error_code error;
  // With the error argument the check returns false instead of throwing, so a missing file and one
  // that can't be inspected end in the same message.
  if (!fs::is_regular_file(script, error)) {
    return std::unexpected(
        CommandError(fmt::format("Install script not found at {}", script.string())));
  }

  logging::info("Running agent install script",
                {{"shell", kShell}, {"script", script}, {"package_type", kPackageType}});
  // Runs `/bin/sh <dir>/install auto`. The shell reads the script as an argument, so the file
  // needs no execute permission. The call blocks until the script ends, with no time limit.
  auto run = run_captured(fs::path(kShell), {script.string(), std::string(kPackageType)},
                          "ULVAX_REGION", region_);
  if (!run) {
    return std::unexpected(CommandError::from_error_code(run.error()));
  }
  // Script output may hold any bytes, so it is decoded before it goes into logs and error
  // messages.
  const std::string out = lifecycle_event::decode_utf8_lossy(run->stdout_bytes);
  const std::string err = lifecycle_event::decode_utf8_lossy(run->stderr_bytes);
  // Placed before the exit code check so that failed runs are recorded too.
  append_updater_log(script, run->exit_code, out, err);

  // Also catches -1, the value for a process ended by a signal, which shows up as "exit -1". The
  // returned message carries trimmed stderr only; stdout goes to the logs.
  if (run->exit_code != 0) {
    logging::error("Agent install script failed",
                   {{"exit_code", run->exit_code}, {"stderr", err}, {"stdout", out}});
    return std::unexpected(CommandError(fmt::format("Agent install script failed (exit {}): {}",
                                                    run->exit_code, system::trim_whitespace(err))));
  }
  logging::info("Agent install script succeeded", {{"stdout", out}});
  logging::info("Agent install script completed — post-install scripts will restart the agent");
  return std::vector<std::string>{std::string(kSuccessLine)};
}

// Returns nothing on purpose: each failure goes through `fail`, which warns and leaves the caller
// to carry on with the script's own result.
void UpdateAgentCommand::append_updater_log(const fs::path& script, int exit_code,
                                            std::string_view stdout_text,
                                            std::string_view stderr_text) const {
  auto fail = [this](const std::string& why) {
    logging::warn("Failed to write updater log", {{"error", why}, {"path", updater_log_}});
  };
  std::error_code error;
  fs::create_directories(updater_log_.parent_path(), error);
  if (error) {
    return fail(error.message());
  }
  // `symlink_status` looks at the link itself rather than its target. A missing file is let
  // through because the append creates it.
  fs::file_status status = fs::symlink_status(updater_log_, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(error.message());
  }
  if (fs::is_symlink(status)) {
    return fail("updater log is a symlink; refusing to open");
  }
  // Header, stdout and stderr are built into one string because `append_with_one_write` writes its
  // record in a single call; split up, records of parallel writers could mix.
  const std::string record =
      fmt::format("[{}] {} {} exit={}\n--- stdout ---\n{}\n--- stderr ---\n{}\n", utc_now(), kShell,
                  script.string(), exit_code, stdout_text, stderr_text);
  if (auto appended = append_with_one_write(updater_log_, record); !appended) {
    return fail(appended.error().message());
  }
}

}  // namespace velmora::host_command
