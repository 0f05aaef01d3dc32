// The lifecycle hook commands (ApplicationStop, BeforeInstall, AfterInstall, ApplicationStart,
// ValidateService, the traffic events and any custom command of the hook mapping).
//
// A command runs the lifecycle events the hook mapping assigns to its name, in order, each with a
// lifecycle event executor; the first failing event ends the command with its `ScriptError`
// unchanged. With a deployment log configured, the script output is copied into the deployment
// log too. Built once and shared; `execute` may run on several command threads at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_command/command_dispatcher.h"
#include "host_command/deployment_archives.h"
#include "lifecycle_event/lifecycle_event_executor.h"
#include "lifecycle_event/script.h"
#include "lifecycle_event/script_error.h"
#include "logging/agent_logger.h"

namespace velmora::host_command {

class HookCommand final : public HookHandler {
 public:
  HookCommand(std::shared_ptr<const DeploymentArchives> archives, HookMapping mapping);

  HookCommand& with_deployment_log_config(logging::LogConfig config);
  HookCommand& with_env_policy(lifecycle_event::ScriptPolicy policy);
  HookCommand& with_reject_path_traversal(bool reject);
  HookCommand& with_restrict_log_permissions(bool restrict);
  // How long a timed-out script gets after each termination step.
  HookCommand& with_termination_waits(lifecycle_event::TerminationWaits waits);

  const DeploymentArchives& archives() const { return *archives_; }

  bool handles(std::string_view command_name) const override;
  std::vector<std::string> mapping_keys() const override;
  // True when the command runs no lifecycle event; looks at the hook mapping only.
  bool is_noop(std::string_view command_name, const DeploymentSpec& spec) const override;
  // The script log lines of every event, or the failed script's error as the command's error.
  std::expected<std::vector<std::string>, CommandError> execute(
      std::string_view command_name, const DeploymentSpec& spec) override;

  // As `execute`, with the script error itself.
  std::expected<std::vector<std::string>, lifecycle_event::ScriptError> run(
      std::string_view command_name, const DeploymentSpec& spec) const;

  // The executor of one event of the deployment, with this command's settings.
  std::expected<lifecycle_event::LifecycleEventExecutor, lifecycle_event::ScriptError>
  create_executor(std::string_view event_name, const DeploymentSpec& spec) const;

 private:
  std::shared_ptr<const DeploymentArchives> archives_;
  HookMapping mapping_;
  std::optional<logging::LogConfig> deployment_log_config_;
  lifecycle_event::ScriptPolicy policy_;
  bool reject_path_traversal_ = false;
  bool restrict_log_permissions_ = false;
  lifecycle_event::TerminationWaits waits_;
};

}  // namespace velmora::host_command
