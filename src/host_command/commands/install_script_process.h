// Running the agent install script and recording its run: the platform part of the update
// command.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::host_command {

struct CapturedRun {
  int exit_code;  // -1 when the process was ended by a signal
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Why this platform never runs the install script (Windows: the agent is updated with its MSI
// package there, and no shell of the system's own would run the script); none where it runs.
std::optional<std::string_view> self_update_refusal();
inline constexpr std::string_view kWindowsSelfUpdateRefusal =
    "UpdateDeploymentAgent is not supported on Windows: the agent is updated with its MSI package";

// Runs `program` (an absolute path) with `args`, the agent's environment plus
// `env_name`=`env_value`, an empty standard input and both outputs captured; waits for it without a
// time limit.
std::expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         std::string_view env_name,
                                                         std::string_view env_value);

// Creates a new directory only the agent can enter, below the system's temporary directory, named
// "velmora-agent-{purpose}-" and a unique suffix.
std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(
    std::string_view purpose);

// Appends `record` to `path` with one write, creating the file when missing. A symbolic link at
// `path` is refused at open time as well.
std::expected<void, std::error_code> append_with_one_write(const std::filesystem::path& path,
                                                           std::string_view record);

}  // namespace velmora::host_command
