// `velmora-agent validate`: everything a deployment of a revision would trip over, found before
// it ships, without touching this host.
//
// The bundle is fetched and unpacked, with deploy-local's checks, into a private temporary
// directory that is removed at the end; then the unpacked revision is checked as the install and
// the hooks would use it: the AppSpec parses, every hook script exists inside the revision, the
// runas users and the permissions' owners, groups and ACL names exist on this host, every files
// source exists, and with DISALLOW no destination file is in the way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "main/cli.h"
#include "main/console.h"

namespace velmora::application_specification {
class AppSpec;
}

namespace velmora::main {

struct Finding {
  std::string check;  // "bundle", "appspec", "hooks", "runas", "permissions", "files"
  std::string message;
  bool operator==(const Finding&) const = default;
};

// The findings for the revision unpacked at `archive_dir`, each once, in check order.
// `installed_by_group` lists the files the group's last install put on the host: its next install
// removes them first, so they are no collision. `file_exists_behavior` is the deployment's.
std::vector<Finding> check_revision(const std::filesystem::path& archive_dir,
                                    const std::string& appspec_filename,
                                    const std::string& file_exists_behavior,
                                    const std::vector<std::filesystem::path>& installed_by_group);

// Exit status: 0 without findings, 1 with findings, 2 for unusable options.
int run_validate(const config::AgentConfig& config, const DeployLocal& options,
                 const std::optional<std::string>& github_token, const Streams& streams);

}  // namespace velmora::main
