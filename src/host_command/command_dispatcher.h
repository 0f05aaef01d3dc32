// Routes a host command by name to the handler that carries it out.
//
// The dispatcher creates the deployment's group and deployment directories before routing (except
// for "UpdateDeploymentAgent", which touches nothing under the deployment root). "Install" and
// "DownloadBundle" are matched before the hook mapping; any other name must be a key of the hook
// mapping. Built once, no mutable state; `execute_command` may run on several threads at once.
//
// Deployments of one group run one at a time, whoever runs them: each command of a deployment
// holds the group's lock (see `lock_deployment_group`) while it runs, and a `deploy-local` run
// holds it for the whole run.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deployment_specification/deployment_spec.h"
#include "host_command/command_error.h"
#include "host_command/deployment_archives.h"
#include "system/file_lock.h"
#include "ulvax_clients/bluvo_client.h"

namespace velmora::config {
struct AgentConfig;
}

namespace velmora::host_command {

using deployment_specification::DeploymentSpec;

// Host command name to the lifecycle event names it runs, in order.
using HookMapping = std::map<std::string, std::vector<std::string>>;

// The host commands every deployment knows, in the service's order.
inline constexpr std::array<std::string_view, 11> kStandardHostCommandNames = {
    "BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop",
    "DownloadBundle",     "Install",           "BeforeInstall",
    "AfterInstall",       "ApplicationStart",  "BeforeAllowTraffic",
    "AfterAllowTraffic",  "ValidateService"};

// "Install": copies the revision's files as its AppSpec directs.
class InstallHandler {
 public:
  virtual ~InstallHandler() = default;
  virtual std::expected<void, CommandError> execute(const DeploymentSpec& spec) = 0;
};

// "DownloadBundle": fetches and unpacks the revision into the deployment's archive directory.
class DownloadHandler {
 public:
  virtual ~DownloadHandler() = default;
  virtual std::expected<void, CommandError> execute(const DeploymentSpec& spec) = 0;
};

// The lifecycle hook commands of the hook mapping. A failed script comes back as a CommandError
// that carries the script error record.
class HookHandler {
 public:
  virtual ~HookHandler() = default;
  virtual bool handles(std::string_view command_name) const = 0;
  virtual std::vector<std::string> mapping_keys() const = 0;
  virtual bool is_noop(std::string_view command_name, const DeploymentSpec& spec) const = 0;
  virtual std::expected<std::vector<std::string>, CommandError> execute(
      std::string_view command_name, const DeploymentSpec& spec) = 0;
};

// "UpdateDeploymentAgent": success is the single line "Update installed successfully".
class UpdateHandler {
 public:
  virtual ~UpdateHandler() = default;
  virtual std::expected<std::vector<std::string>, CommandError> execute() = 0;
};

struct CommandHandlers {
  std::unique_ptr<InstallHandler> install;
  std::unique_ptr<DownloadHandler> download;
  std::unique_ptr<HookHandler> hook;
  std::unique_ptr<UpdateHandler> update;
};

// The folder of the deployment group locks of the agent whose state directory is `pid_dir`.
std::filesystem::path group_lock_dir(const std::filesystem::path& pid_dir);

// Hears of each command of a deployment the dispatcher carries out, on the command's thread:
// after its group's lock is taken, and when it ends with its result.
class CommandObserver {
 public:
  virtual ~CommandObserver() = default;
  virtual void command_started(std::string_view command_name, const DeploymentSpec& spec) = 0;
  virtual void command_ended(std::string_view command_name, const DeploymentSpec& spec,
                             const CommandError* error) = 0;  // none when it succeeded
};

// The file name of a deployment group's lock: the id itself where it is made of letters, digits,
// "-", "_" and "." (not first), else with every other byte as "%XX"; a name that would be long
// is cut and ends with a hash of the whole id, so different ids keep different names.
std::string group_lock_file_name(std::string_view group_id);

// Takes the lock of deployment group `group_id` in `dir` (created agent-only when missing) for
// `holder` ("deploy-local", "deployment <id>"), waiting while another deployment of the group
// holds it: `on_wait` hears once, before the wait, a line saying whom it waits for. Taken again
// on the thread that holds it, it does not wait.
std::expected<system::FileLock, CommandError> lock_deployment_group(
    const std::filesystem::path& dir, std::string_view group_id, std::string_view holder,
    const std::function<void(std::string_view line)>& on_wait);

class CommandDispatcher {
 public:
  // `restrict_dirs`: create deployment directories with the agent's restricted permissions.
  CommandDispatcher(std::shared_ptr<const DeploymentArchives> archives, CommandHandlers handlers,
                    bool restrict_dirs);

  // The agent's dispatcher with the real handlers, configured from `config`. Either object-store
  // client may be null (local deployments have no update client, hosts without object-store
  // access no bundle client).
  static CommandDispatcher create(std::shared_ptr<const DeploymentArchives> archives,
                                  std::shared_ptr<const ulvax_clients::BluvoClient> bundle_client,
                                  HookMapping hook_mapping, std::string region,
                                  std::unique_ptr<ulvax_clients::BluvoClient> update_client,
                                  std::shared_ptr<const config::AgentConfig> config);

  // Lines: the script log entries of a hook command, "Update installed successfully" after an
  // update, nothing for the other commands.
  std::expected<std::vector<std::string>, CommandError> execute_command(
      std::string_view command_name, const DeploymentSpec& spec) const;

  // Whether the command runs no lifecycle event (the hook mapping decides).
  bool is_noop(std::string_view command_name, const DeploymentSpec& spec) const;

  const DeploymentArchives& archives() const { return *archives_; }

  // Commands of a deployment hold their group's lock in `dir` while they run (`create` sets the
  // agent's own); without, they take no lock.
  CommandDispatcher& with_group_lock_dir(std::filesystem::path dir);
  CommandDispatcher& with_observer(std::shared_ptr<CommandObserver> observer);

 private:
  // `execute_command` for a deployment's command, once its group is held.
  std::expected<std::vector<std::string>, CommandError> execute_deployment_command(
      std::string_view command_name, const DeploymentSpec& spec) const;

  std::shared_ptr<const DeploymentArchives> archives_;
  CommandHandlers handlers_;
  bool restrict_dirs_;
  std::optional<std::filesystem::path> group_lock_dir_;
  std::shared_ptr<CommandObserver> observer_;
};

}  // namespace velmora::host_command
