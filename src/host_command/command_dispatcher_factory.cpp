/*
 * Builds the dispatcher for the host commands from the agent's configuration. One call creates the
 * hook, install, update and download handlers, gives them shared ownership of the archives and the
 * configuration where they need it, and collects them in a CommandHandlers that is moved into the
 * dispatcher. The hardening flags are handed as plain values to the hook command and the
 * dispatcher, while the install and download commands receive the whole configuration.
 */
#include "config/agent_config.h"
#include "host_command/command_dispatcher.h"
#include "host_command/commands/download_bundle_command.h"
#include "host_command/commands/hook_command.h"
#include "host_command/commands/install_command.h"
#include "host_command/commands/update_agent_command.h"
#include "ulvax_clients/bluvo_client.h"

namespace velmora::host_command {

CommandDispatcher CommandDispatcher::create(
    std::shared_ptr<const DeploymentArchives> archives,
    std::shared_ptr<const ulvax_clients::BluvoClient> bundle_client, HookMapping hook_mapping,
    std::string region, std::unique_ptr<ulvax_clients::BluvoClient> update_client,
    std::shared_ptr<const config::AgentConfig> config) {
  const config::HardeningConfig& hardening = config->hardening;

  // The names are collected before hook_mapping is moved into the HookCommand; gathered
  // afterwards, they would come from a moved-from mapping.
  std::vector<std::string> hook_command_names;
  for (const auto& [name, events] : hook_mapping) {
    hook_command_names.push_back(name);
  }
  std::vector<std::string> standard_names(kStandardHostCommandNames.begin(),
                                          kStandardHostCommandNames.end());

  auto hook = std::make_unique<HookCommand>(archives, std::move(hook_mapping));
  hook->with_env_policy({hardening.strip_loader_env_in_hooks,
                         hardening.restrict_hook_env_to_allowlist,
                         hardening.disable_powershell_profile_in_hooks})
      .with_reject_path_traversal(hardening.reject_path_traversal_in_bundle)
      .with_restrict_log_permissions(hardening.restrict_agent_dir_permissions);
  // With the flag off, the hook command is given no deployment log configuration at all.
  if (config->enable_deployments_log) {
    logging::LogConfig log_config;
    log_config.log_dir = config->log_dir;
    log_config.program_name = config->program_name;
    log_config.root_dir = config->root_dir;
    log_config.verbose = config->verbose;
    log_config.restrict_agent_dir = hardening.restrict_agent_dir_permissions;
    log_config.restrict_log_dir = hardening.restrict_log_dir_permissions;
    hook->with_deployment_log_config(std::move(log_config));
  }

  CommandHandlers handlers;
  handlers.install = std::make_unique<InstallCommand>(std::move(hook_command_names),
                                                      std::move(standard_names), archives, config);
  handlers.update =
      std::make_unique<UpdateAgentCommand>(std::move(region), std::move(update_client));
  handlers.download = std::make_unique<DownloadCommand>(std::move(bundle_client), archives, config);
  handlers.hook = std::move(hook);
  // The archives pointer is moved only here, after the handlers that need it have taken their
  // copies. The hardening reference is still valid because config was copied, not moved, into the
  // handlers.
  CommandDispatcher dispatcher(std::move(archives), std::move(handlers),
                               hardening.restrict_agent_dir_permissions);
  dispatcher.with_group_lock_dir(group_lock_dir(config->pid_dir));
  return dispatcher;
}

}  // namespace velmora::host_command
