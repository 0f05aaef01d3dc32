/*
 * Runs a prepared deployment on this host, one command after another, and returns a RunRecord of
 * what happened. run_local_deployment builds a dispatcher, takes the group lock, walks run_list
 * and stops at the first failure, then adds the outcome to the group's history. Success text is
 * written here, while a failure's message and status go back to the caller in the record. Progress
 * from long steps reaches the console through a ProgressLine that listens during the run.
 */
#include "main/local_run.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "application_specification/app_spec.h"
#include "host_command/deployment_history.h"
#include "main/progress_line.h"
#include "system/secure_files.h"

namespace velmora::main {
namespace {

namespace fs = std::filesystem;
namespace hc = host_command;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Maps each hook event to itself. All default hooks get an entry even when only some events are
// requested, and requested names outside the defaults are added: {"Custom", "Install"} gives the
// nine default hooks plus Custom.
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

// Failing to write the history only prints a warning and leaves the run's status alone, since the
// deployment itself has already ended.
void record_history(const hc::DeploymentArchives& archives, const PreparedDeployment& deployment,
                    const RunRecord& run, std::ostream& err) {
  const deployment_specification::DeploymentSpec& spec = deployment.spec;
  const hc::HistoryEntry entry{.deployment_id = spec.deployment_id,
                               .location = deployment.bundle,
                               .bundle_type = deployment.bundle_type,
                               .appspec_filename = spec.appspec_filename,
                               .application_name = spec.application_name,
                               .deployment_group_name = spec.deployment_group_name,
                               .file_exists_behavior = spec.file_exists_behavior,
                               .outcome = run.status == 0 ? "Succeeded" : "Failed",
                               .time = hc::history_time(std::chrono::system_clock::now())};
  // The directory has to exist before the entry can be appended; if creating it fails, the append
  // is skipped and that error is the one shown.
  auto made = system::create_dir(archives.instructions_dir(), archives.restrict_permissions());
  if (made) {
    made = hc::append_history(
        hc::history_file(archives.instructions_dir(), spec.deployment_group_id), entry);
  }
  if (!made) {
    err << fmt::format("Warning: failed to record the deployment in the group's history: {}\n",
                       made.error().message());
  }
}

}  // namespace

hc::DeploymentArchives local_archives(const config::AgentConfig& config) {
  return hc::DeploymentArchives(config.root_dir, config.root_dir / "deployment-instructions",
                                config.max_revisions)
      .with_restrict_permissions(config.hardening.restrict_agent_dir_permissions);
}

hc::CommandDispatcher local_dispatcher(const config::AgentConfig& config,
                                       const PreparedDeployment& deployment) {
  // The archives and the configuration are copied into shared objects, so the dispatcher does not
  // depend on the lifetime of the caller's config.
  return hc::CommandDispatcher::create(
      std::make_shared<const hc::DeploymentArchives>(local_archives(config)), deployment.client,
      hook_mapping(deployment.events), deployment.region, nullptr,
      std::make_shared<const config::AgentConfig>(config));
}

RunRecord run_local_deployment(const config::AgentConfig& config,
                               const PreparedDeployment& deployment, const Console& console) {
  const Clock::time_point run_started = Clock::now();
  const deployment_specification::DeploymentSpec& spec = deployment.spec;
  std::ostream& out = console.out;
  const hc::CommandDispatcher dispatcher = local_dispatcher(config, deployment);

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
    // Nothing has run yet, so the record has no events and no history entry is written.
    return run;
  }
  // Declared before the listener, and so destroyed after it: the listener refers to this object
  // and must not outlive it.
  ProgressLine line(out, console.live);
  const system::ListenToProgress listening(line);
  // On a terminal each event's line ends with how long it took; elsewhere the text stays as
  // scripts that read it expect.
  const auto ended = [&](std::string_view text, std::chrono::milliseconds took) {
    if (console.terminal)
      out << fmt::format("{} ({})\n", text, format_duration(took));
    else
      out << text << '\n';
    out << std::flush;
  };
  // A lambda, so that a failing event can return early and still reach the history step below.
  const auto run_events = [&] {
    for (const std::string& name : run_list(deployment.events)) {
      out << fmt::format("  Executing: {}\n", name) << std::flush;
      const Clock::time_point started = Clock::now();
      line.start_event(name);
      auto done = dispatcher.execute_command(name, spec);
      line.end_event();
      // Recorded before the result is examined, so a failed event also appears in the record with
      // its duration.
      EventRecord& event = run.events.emplace_back(EventRecord{name, since(started), std::nullopt});
      if (!done) {
        event.error = done.error();
        run.status = 1;
        run.message = fmt::format("    {} failed: {}", name, done.error().message());
        // Later events are not run once one has failed.
        return;
      }
      ended(fmt::format("    {} succeeded", name), event.duration);
      // First chance to read the AppSpec of an archive or GitHub bundle. A parse failure is a
      // validation error, status 2, although the bundle is already extracted; it stops the run
      // before any later event.
      if (name == "DownloadBundle" && !deployment.is_directory) {
        const fs::path archive_dir =
            dispatcher.archives().archive_dir(spec.deployment_group_id, spec.deployment_id);
        const auto appspec = application_specification::AppSpec::from_revision_file(
            archive_dir, archive_dir / spec.appspec_filename);
        if (!appspec) {
          run.status = 2;
          run.message = fmt::format("Validation error: failed to parse {} after extraction: {}",
                                    spec.appspec_filename, appspec.error().text());
          return;
        }
        validate_appspec_hooks(*appspec, spec.appspec_filename, deployment.events, console.err);
      }
    }
  };
  run_events();
  // Comes before the status check because failed runs are recorded as well.
  if (!run.events.empty())
    record_history(dispatcher.archives(), deployment, run, console.err);
  if (run.status != 0)
    return run;
  out << "Local deployment succeeded.\n";
  // The total counts from the start of this function, so it includes the time spent getting the
  // lock.
  if (console.terminal) {
    out << fmt::format("  Total {}, {} files installed, revision {} ({})\n",
                       format_duration(since(run_started)), line.files_installed(),
                       deployment.bundle, spec.deployment_id);
  }
  return run;
}

}  // namespace velmora::main
