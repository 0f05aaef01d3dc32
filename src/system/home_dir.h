// The home directory of the user the agent runs as, for "~" in AppSpec paths.
#pragma once

#include <filesystem>
#include <optional>

namespace velmora::system {

// "HOME" when it is set and not empty, else the password database's entry for the effective user
// (a service manager starts the agent without "HOME"). On Windows, "USERPROFILE". None when
// neither gives a directory.
std::optional<std::filesystem::path> home_dir();

}  // namespace velmora::system
