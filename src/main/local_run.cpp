#include "main/local_run.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "application_specification/app_spec.h"
#include "host_command/command_dispatcher.h"
#include "host_command/deployment_archives.h"

namespace velmora::main {
namespace {

namespace fs = std::filesystem;
namespace hc = host_command;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

hc::HookMapping hook_mapping(const std::optional<std::vector<std::string>>& events) {
  std::vector<std::string> hook_events = ordered_lifecycle_events(std::nullopt);
  for (const std::string& event : events.value_or(std::vector<std::string>{})) {
    if (std::ranges::find(hook_events, event) == hook_events.end())
      hook_events.push_back(event);
  }
  hc::HookMapping mapping;
  for (const std::string& event : hook_events) {
    if (event != "Install" && event != "DownloadBundle")
      mapping[event] = {event};
  }
  return mapping;
}

}  // namespace

RunRecord run_local_deployment(const config::AgentConfig& config,
                               const PreparedDeployment& deployment, const Console& console) {
  const deployment_specification::DeploymentSpec& spec = deployment.spec;
  std::ostream& out = console.out;
  auto archives = std::make_shared<const hc::DeploymentArchives>(
      hc::DeploymentArchives(config.root_dir, config.root_dir / "deployment-instructions",
                             config.max_revisions)
          .with_restrict_permissions(config.hardening.restrict_agent_dir_permissions));
  // The daemon's factory, so a local run applies the same hardening as a deployment from the
  // service; there is no update client here.
  const hc::CommandDispatcher dispatcher = hc::CommandDispatcher::create(
      archives, deployment.client, hook_mapping(deployment.events), deployment.region, nullptr,
      std::make_shared<const config::AgentConfig>(config));

  out << "Starting local deployment...\n"
      << fmt::format("  Bundle: {}\n", deployment.bundle)
      << fmt::format("  Type: {}\n", deployment.bundle_type)
      << fmt::format("  Deployment ID: {}\n", spec.deployment_id);
  // Held for the whole run: no other deployment of the group, local or from the service, runs
  // between two of its events.
  const auto group_lock = hc::lock_deployment_group(
      hc::group_lock_dir(config.pid_dir), spec.deployment_group_id, "deploy-local",
      [&out](std::string_view line) { out << line << '\n'
                                          << std::flush; });
  RunRecord run;
  if (!group_lock) {
    run.status = 1;
    run.message = group_lock.error().message();
    return run;
  }
  for (const std::string& name : run_list(deployment.events)) {
    out << fmt::format("  Executing: {}\n", name) << std::flush;
    const Clock::time_point started = Clock::now();
    auto done = dispatcher.execute_command(name, spec);
    EventRecord& event = run.events.emplace_back(EventRecord{name, since(started), std::nullopt});
    if (!done) {
      event.error = done.error();
      run.status = 1;
      run.message = fmt::format("    {} failed: {}", name, done.error().message());
      return run;
    }
    out << fmt::format("    {} succeeded\n", name) << std::flush;
    if (name == "DownloadBundle" && !deployment.is_directory) {
      const fs::path archive_dir =
          archives->archive_dir(spec.deployment_group_id, spec.deployment_id);
      const auto appspec = application_specification::AppSpec::from_revision_file(
          archive_dir, archive_dir / spec.appspec_filename);
      if (!appspec) {
        run.status = 2;
        run.message = fmt::format("Validation error: failed to parse {} after extraction: {}",
                                  spec.appspec_filename, appspec.error().text());
        return run;
      }
      validate_appspec_hooks(*appspec, spec.appspec_filename, deployment.events, console.err);
    }
  }
  out << "Local deployment succeeded.\n";
  return run;
}

}  // namespace velmora::main
