// The lock that keeps one worker at a time on an agent directory.
//
// The worker (console or service) takes it before it touches any of the agent's state, crash
// recovery above all: a second worker would take the first one's running hooks and tracking
// files for a crash's leftovers, kill them and report their command failed. The lock is a file
// in the state directory holding the worker's process id; it dies with its process, and `status`
// finds the running agent through it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "config/agent_config.h"
#include "system/file_lock.h"

namespace velmora::daemon {

std::filesystem::path agent_lock_path(const std::filesystem::path& pid_dir);

// Takes the lock of `config`'s agent directory for this process without waiting, or gives the
// line saying why not ("Another agent is already running on {pid_dir} (pid {pid}); not starting
// a second one").
std::expected<system::FileLock, std::string> lock_agent_directory(
    const config::AgentConfig& config);

}  // namespace velmora::daemon
