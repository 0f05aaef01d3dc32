/*
 * Installs one unpacked revision in a fixed order: prepare the instructions directory, load the
 * AppSpec, check its hooks and the file-exists option, run the installer, then record the
 * deployment as last successful. Each step returns early on failure, so the checks that need no
 * file copying come before the installer, and the record is written only after it succeeds. The
 * object's own members are only read during `execute`; the state that changes is on disk.
 */
#include "host_command/commands/install_command.h"

#include <fmt/format.h>

#include "application_specification/app_spec.h"
#include "host_command/commands/appspec_validator.h"
#include "installer/installer.h"
#include "logging/log.h"
#include "system/worker_pool.h"

namespace velmora::host_command {

namespace fs = std::filesystem;
using application_specification::AppSpec;
using application_specification::FileExistsBehavior;

InstallCommand::InstallCommand(std::vector<std::string> hook_command_names,
                               std::vector<std::string> default_lifecycle_events,
                               std::shared_ptr<const DeploymentArchives> archives,
                               std::shared_ptr<const config::AgentConfig> config)
    : hook_command_names_(std::move(hook_command_names)),
      default_lifecycle_events_(std::move(default_lifecycle_events)),
      archives_(std::move(archives)),
      config_(std::move(config)) {}

std::expected<void, CommandError> InstallCommand::execute(const DeploymentSpec& spec) {
  const std::string& group = spec.deployment_group_id;
  // Two different paths: the archive directory is what gets parsed and installed, while this
  // deployment directory is what gets recorded at the end.
  const fs::path deployment_dir = archives_->root() / group / spec.deployment_id;
  const fs::path archive_dir = archives_->archive_dir(group, spec.deployment_id);
  const fs::path& instructions_dir = archives_->instructions_dir();

  std::error_code ec;
  // An already existing directory is not an error, so repeated deployments pass through here.
  fs::create_directories(instructions_dir, ec);
  if (ec) {
    return std::unexpected(CommandError::from_error_code(ec, instructions_dir));
  }
  logging::debug(fmt::format("Instructions directory created at {}", instructions_dir.string()));

  // With no AppSpec file found, the path falls back to "appspec.yml" in the archive directory, so
  // loading is still attempted and its error message has a path to name.
  const fs::path appspec_path =
      application_specification::find_app_spec_file(archive_dir, spec.appspec_filename)
          .value_or(archive_dir / "appspec.yml");
  logging::debug(fmt::format("Using appspec file {}", appspec_path.string()));

  auto app_spec = AppSpec::from_revision_file(archive_dir, appspec_path);
  if (!app_spec) {
    return std::unexpected(CommandError(fmt::format(
        "Failed to parse appspec at {}: {}", appspec_path.string(), app_spec.error().text())));
  }

  // The hook check gets the bare file name, not the full path: "/a/b/appspec.yaml" becomes
  // "appspec.yaml". A path that ends in a separator has no file name and takes the default.
  const std::string appspec_name =
      appspec_path.has_filename() ? appspec_path.filename().string() : "appspec.yml";
  // The AppSpec's hooks are checked against the deployment's possible events, the mapped hook
  // names and the default events, before the installer has touched anything.
  if (auto valid = validate_hooks(*app_spec, appspec_name, spec.all_possible_lifecycle_events,
                                  hook_command_names_, default_lifecycle_events_);
      !valid) {
    return std::unexpected(CommandError(valid.error()));
  }

  // Parsed before the installer is built, so an unknown option ends the command with no file
  // installed.
  auto behavior = FileExistsBehavior::parse(spec.file_exists_behavior);
  if (!behavior) {
    return std::unexpected(CommandError(fmt::format(
        "The deployment failed because an invalid option was specified for fileExistsBehavior: "
        "{}. Valid options include OVERWRITE, RETAIN, and DISALLOW.",
        spec.file_exists_behavior)));
  }

  logging::debug(fmt::format("Installing revision in instance group {}", group));
  installer::Installer installer =
      installer::Installer::with_options(archive_dir, instructions_dir, *behavior,
                                         config_->hardening)
          .with_restrict_permissions(config_->hardening.restrict_agent_dir_permissions)
          .with_copy_threads(system::worker_count(config_->copy_threads));
  if (auto installed = installer.install(group, *app_spec); !installed) {
    return std::unexpected(CommandError(
        fmt::format("Install failed for group {}: {}", group, installed.error().text())));
  }
  logging::info("Install completed", {{"deployment_id", spec.deployment_id},
                                      {"deployment_group", group},
                                      {"file_exists_behavior", behavior->as_str()}});

  // Runs after the install because later hook executors ask the archives for the group's last
  // successful directory. If this write fails, the command fails even though the files are already
  // in place; nothing is rolled back.
  if (auto recorded = archives_->update_last_successful(group, deployment_dir); !recorded) {
    return std::unexpected(CommandError(
        fmt::format("Failed to record {} as the last successful deployment of group {} in {}: {}",
                    deployment_dir.string(), group, archives_->last_successful_file(group).string(),
                    recorded.error().message())));
  }
  return {};
}

}  // namespace velmora::host_command
