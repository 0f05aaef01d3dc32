// The version file: one line "agent_version: <version>" without a line end, written at service
// start so that tools outside the agent can tell which version runs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::system {

inline constexpr std::string_view kAgentVersion = "2.1.0-9745926189";

// "agent_version: " followed by `version`.
std::string version_file_contents(std::string_view version);

// Creates the parent directories and writes the contents for `kAgentVersion` atomically.
std::expected<void, std::error_code> write_version_file(const std::filesystem::path& path);

namespace version_file {
// `write_version_file` at `base_dir` / ".version" (the agent base directory's version file).
std::expected<void, std::error_code> write(const std::filesystem::path& base_dir);
}  // namespace version_file

}  // namespace velmora::system
