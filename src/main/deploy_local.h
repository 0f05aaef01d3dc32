// Local deployments: one revision deployed on this host without the commands service, its
// lifecycle events run one by one through the command dispatcher, with progress on the console.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.h"
#include "main/cli.h"

namespace velmora::application_specification {
class AppSpec;
}

namespace velmora::main {

// Validates the options and the bundle, then deploys it. Progress goes to `out`, failures to
// `err`. Returns the process exit status: 0 after "Local deployment succeeded.", 2 for a
// validation error (nothing on the host touched, except after an archive's extraction), 1 for a
// failure while deploying.
int run_deploy_local(const config::AgentConfig& config, const DeployLocal& options,
                     const std::optional<std::string>& github_token, std::ostream& out,
                     std::ostream& err);

// Rejects event lists that put install-time events before DownloadBundle or Install.
std::optional<std::string> validate_event_ordering(const std::vector<std::string>& events);

// The given events, or the default lifecycle when none (or an empty list) are given.
std::vector<std::string> ordered_lifecycle_events(
    const std::optional<std::vector<std::string>>& events);

// The commands in the order they run: DownloadBundle and Install added when missing, and swapped
// when Install would come first.
std::vector<std::string> run_list(const std::optional<std::vector<std::string>>& events);

}  // namespace velmora::main
