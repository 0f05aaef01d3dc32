// Local deployments: one revision deployed on this host without the commands service, its
// lifecycle events run one by one through the command dispatcher, with progress on the console.
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.h"
#include "deployment_specification/deployment_spec.h"
#include "main/cli.h"
#include "main/console.h"

namespace velmora::application_specification {
class AppSpec;
}
namespace velmora::ulvax_clients {
class BluvoClient;
}

namespace velmora::main {

// Validates the options and the bundle, then deploys it. Progress goes to standard output
// (standard error with `--output json`, which leaves standard output to the result document),
// warnings and failures to standard error. Returns the process exit status: 0
// after "Local deployment succeeded.", 2 for a validation error (nothing on the host touched,
// except after an archive's extraction), 1 for a failure while deploying.
int run_deploy_local(const config::AgentConfig& config, const DeployLocal& options,
                     const std::optional<std::string>& github_token, const Streams& streams);

// Why a local deployment stopped: the console message and the process exit status (2 for a
// validation error, 1 for a failure while deploying).
struct Failure {
  int status;
  std::string message;
};

// A local deployment whose options and bundle have been checked: its specification and how its
// bundle is fetched. Nothing on the host has been touched yet.
struct PreparedDeployment {
  deployment_specification::DeploymentSpec spec;
  std::shared_ptr<const ulvax_clients::BluvoClient> client;  // object-store bundles only
  std::string region;                                        // "local" for a path, empty for GitHub
  std::string bundle;                                        // the location as given
  std::string bundle_type;  // as it is deployed ("zip" for a GitHub "tgz")
  bool is_directory = false;
  std::optional<std::vector<std::string>> events;
  std::optional<std::string> rollback_of;  // the deployment a rollback deploys again
};

// "local-" and this process's identifier.
std::string local_deployment_id();

// Checks the options in the order the console reports them and builds the deployment; warnings
// about requested events the AppSpec lacks go to `err`. Without `check_appspec` a directory
// bundle's AppSpec is left to whoever reads the fetched revision.
std::expected<PreparedDeployment, Failure> prepare_local_deployment(
    const config::AgentConfig& config, const DeployLocal& options,
    const std::optional<std::string>& github_token, std::ostream& err, bool check_appspec = true);

// Warns on `err` about each requested event (other than Install and DownloadBundle) that the
// AppSpec does not define; nothing when no events were requested.
void validate_appspec_hooks(const application_specification::AppSpec& appspec,
                            std::string_view appspec_filename,
                            const std::optional<std::vector<std::string>>& events,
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
