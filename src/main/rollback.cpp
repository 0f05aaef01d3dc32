/*
 * Redeploys an earlier revision from the copy kept on this host. prepare_rollback picks the target
 * from the group's history, checks that its copy is still there and describes it as a local
 * directory deployment. run_rollback runs that through run_local_deployment, and success or
 * failure alike ends in finish_run, so the JSON document is printed in both cases.
 */
#include "main/rollback.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "host_command/deployment_archives.h"
#include "host_command/deployment_history.h"
#include "main/local_run.h"
#include "main/result_document.h"
#include "system/secure_files.h"

namespace velmora::main {

namespace fs = std::filesystem;
namespace hc = host_command;

std::expected<PreparedDeployment, Failure> prepare_rollback(const config::AgentConfig& config,
                                                            const Rollback& options) {
  const std::string& group = options.deployment_group;
  // The name becomes part of the history and archive paths below, so a value with separators must
  // be refused before either is built.
  if (!system::is_safe_path_component(group)) {
    return std::unexpected(Failure{
        2, fmt::format("Validation error: invalid --deployment-group '{}'. Must be a single "
                       "directory name",
                       group)});
  }
  const hc::DeploymentArchives archives = local_archives(config);
  const auto target =
      hc::rollback_target(hc::read_history(hc::history_file(archives.instructions_dir(), group)));
  if (!target) {
    return std::unexpected(Failure{
        1, fmt::format("Nothing to roll back to: no deployment of group '{}' succeeded before its "
                       "most recent one",
                       group)});
  }
  const fs::path archive_dir = archives.archive_dir(group, target->deployment_id);
  std::error_code ec;
  // The error_code overload does not throw: a path that is missing or cannot be examined counts as
  // gone and ends in the same failure.
  if (!fs::is_directory(archive_dir, ec)) {
    return std::unexpected(
        Failure{1, fmt::format("Cannot roll back to deployment {}: its revision is no longer on "
                               "this host ({})",
                               target->deployment_id, archive_dir.string())});
  }
  // The run is a deployment of its own with its own id, but the names, the AppSpec file name and
  // the file-exists behavior come from the target, so the revision is installed under the settings
  // it succeeded with.
  deployment_specification::DeploymentSpec spec;
  spec.deployment_id = local_deployment_id();
  spec.deployment_group_id = group;
  spec.deployment_group_name = target->deployment_group_name;
  spec.application_name = target->application_name;
  spec.deployment_creator = "local-user";
  spec.deployment_type = "IN_PLACE";
  spec.appspec_filename = target->appspec_filename;
  spec.file_exists_behavior = target->file_exists_behavior;
  // The kept copy is the revision as it was unpacked; it is deployed as a directory.
  spec.revision = deployment_specification::LocalRevision{.location = archive_dir.string(),
                                                          .bundle_type = "directory"};
  spec.revision_source = deployment_specification::RevisionSource::LocalDirectory;
  // `bundle` and `bundle_type` name where the revision first came from, for display; what is
  // deployed is the directory in `spec.revision`.
  return PreparedDeployment{.spec = std::move(spec),
                            .client = nullptr,
                            .region = "local",
                            .bundle = target->location,
                            .bundle_type = target->bundle_type,
                            .is_directory = true,
                            .events = std::nullopt,
                            .rollback_of = target->deployment_id};
}

int run_rollback(const config::AgentConfig& config, const Rollback& options,
                 const Streams& streams) {
  const auto started = std::chrono::steady_clock::now();
  const bool json = options.output == "json";
  const Console console = console_for(streams, json, options.no_progress);
  // Filled with what is known before the preparation, so a rollback refused there still has an id
  // and a group to report.
  ResultHeader header{local_deployment_id(), options.deployment_group, "", "", std::nullopt};
  auto deployment = prepare_rollback(config, options);
  RunRecord run;
  if (deployment) {
    header.bundle = deployment->bundle;
    header.bundle_type = deployment->bundle_type;
    header.rollback_of = deployment->rollback_of;
    // prepare_rollback sets `rollback_of` in each deployment it returns, so the dereference needs
    // no check.
    console.out << fmt::format("Rolling back deployment group {} to deployment {}\n",
                               options.deployment_group, *deployment->rollback_of);
    run = run_local_deployment(config, *deployment, console);
  } else {
    // No event ran, so the list stays empty; status and message are the refusal's own.
    run = {deployment.error().status, deployment.error().message, {}};
  }
  return finish_run(streams, console, json, header, run, started);
}

}  // namespace velmora::main
