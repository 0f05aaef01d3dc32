/*
 * Turns a deployment specification into an executor for one event and runs that event's scripts in
 * order until one fails. Creation selects a revision directory, parses its AppSpec and gathers the
 * environment; the setters then adjust the policies that execution reads, so they must be called
 * before it. The archive comes from the selected revision, while the log directory and the
 * recorded ETag come from the current deployment. Each script is checked, run against one shared
 * log, and a failed outcome is translated into an error code and a message.
 */
#include "lifecycle_event/lifecycle_event_executor.h"

#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "lifecycle_event/deployment_selector.h"
#include "lifecycle_event/output_text.h"
#include "lifecycle_event/script_run_log.h"
#include "logging/log.h"
#include "system/home_dir.h"
#include "system/progress.h"
#include "system/secure_files.h"
#include "system/text.h"
#include "system/text_file.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using application_specification::AppSpec;
using deployment_specification::DeploymentSpec;

// Failures before any script runs carry no script location and no log lines.
ScriptError creation_error(std::string message) {
  return ScriptError(ErrorCode::UnknownError, "", {}, std::move(message));
}

// An outcome holds either an exit code or a failure text. Two failure texts are markers compared
// by value and get their own wording; any other text is quoted as the error. outcome_code tests
// the same two markers, so a new one must be added to both.
std::string outcome_message(const ScriptOutcome& outcome,
                            const application_specification::ScriptInfo& script) {
  const std::string location = printable_value(script.location().as_str());
  if (const int* code = std::get_if<int>(&outcome)) {
    const std::string who = script.runas() ? fmt::format("{} run as user {}", location,
                                                         printable_value(*script.runas()))
                                           : location;
    return fmt::format("Script at specified location: {} failed with exit code {}", who, *code);
  }
  const std::string& failure = std::get<std::string>(outcome);
  if (failure == kTimeoutFailure) {
    return fmt::format("Script at specified location: {} failed to complete in {} seconds",
                       location, script.timeout().seconds());
  }
  if (failure == kOutputsLeftOpenFailure) {
    return fmt::format("Script at specified location: {} failed to close STDOUT", location);
  }
  return fmt::format("Script at specified location: {} failed with error {}", location, failure);
}

ErrorCode outcome_code(const ScriptOutcome& outcome) {
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    if (*failure == kTimeoutFailure)
      return ErrorCode::ScriptTimedOut;
    if (*failure == kOutputsLeftOpenFailure)
      return ErrorCode::OutputsLeftOpen;
  }
  // Covers a nonzero exit code as well as failure texts that are not markers.
  return ErrorCode::ScriptFailed;
}

}  // namespace

fs::path normalize_lexically(const fs::path& path) {
  fs::path input = path;
  auto it = path.begin();
  if (it != path.end() && *it == "~") {
    // Without a known home directory the "~" stays in the path as an ordinary component.
    if (auto home = system::home_dir()) {
      input = *home;
      for (++it; it != path.end(); ++it) {
        input /= *it;
      }
    }
  }
  // The root is held apart from the components so that going up cannot remove it: "/a/../../b"
  // gives "/b", while the relative "a/../../b" gives "../b".
  const fs::path root = input.root_path();
  std::vector<fs::path> parts;
  auto up = [&] {
    // A ".." already kept must not be popped, or "../.." would cancel itself out instead of
    // climbing two levels.
    if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (root.empty()) {
      parts.emplace_back("..");
    }
  };
  for (const fs::path& part : input.relative_path()) {
    const std::string text = part.string();
    // A trailing separator shows up as an empty component, so "a/" and "a" normalise alike.
    if (text.empty() || text == ".") {
      continue;
    }
    // A component made only of dots climbs one level per dot after the first: in "a/b/.../c" the
    // three dots remove both b and a, leaving "c".
    if (text.find_first_not_of('.') == std::string::npos) {
      for (std::size_t n = 1; n < text.size(); ++n) {
        up();
      }
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = root;
  for (const fs::path& part : parts) {
    out /= part;
  }
  return out;
}

// Comparing whole components keeps "/opt/app2" out of "/opt/app", which a plain text prefix test
// would let through. A path equal to the directory counts as within it.
bool is_within(const fs::path& path, const fs::path& dir) {
  const fs::path p = normalize_lexically(path);
  const fs::path d = normalize_lexically(dir);
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (pi == p.end() || *pi != *di) {
      return false;
    }
  }
  return true;
}

Environment deployment_environment(const LifecycleEventType& event, const DeploymentSpec& spec,
                                   const fs::path& current_dir) {
  Environment env{
      {"LIFECYCLE_EVENT", event.text()},
      {"DEPLOYMENT_ID", spec.deployment_id},
      {"APPLICATION_NAME", spec.application_name},
      {"DEPLOYMENT_GROUP_NAME", spec.deployment_group_name},
      {"DEPLOYMENT_GROUP_ID", spec.deployment_group_id},
  };
  // Each revision kind fills its own variables: a GitHub revision sets only the commit, a Bluvo
  // revision the bucket and key plus whatever optional values it has. Any other kind adds nothing.
  if (const auto* github = std::get_if<deployment_specification::GitHubRevision>(&spec.revision)) {
    env["BUNDLE_COMMIT"] = github->commit_id;
  } else if (const auto* bluvo =
                 std::get_if<deployment_specification::BluvoRevision>(&spec.revision)) {
    env["BUNDLE_BUCKET"] = bluvo->bucket;
    env["BUNDLE_KEY"] = bluvo->key;
    if (bluvo->version) {
      env["BUNDLE_VERSION"] = *bluvo->version;
    }
    // An ETag in the specification wins, and the recorded file is read only when there is none. A
    // file holding just whitespace leaves BUNDLE_ETAG unset rather than empty.
    if (bluvo->etag) {
      env["BUNDLE_ETAG"] = *bluvo->etag;
    } else if (auto recorded = system::read_text_file(current_dir / ".bundle-etag")) {
      if (const std::string_view etag = system::trim_whitespace(*recorded); !etag.empty()) {
        env["BUNDLE_ETAG"] = std::string(etag);
      }
    }
  }
  return env;
}

LifecycleEventExecutor::LifecycleEventExecutor(LifecycleEventType event, fs::path deployment_dir,
                                               std::optional<fs::path> archive_dir,
                                               std::optional<AppSpec> app_spec,
                                               Environment environment)
    : event_(std::move(event)),
      deployment_dir_(std::move(deployment_dir)),
      archive_dir_(std::move(archive_dir)),
      app_spec_(std::move(app_spec)),
      environment_(std::move(environment)) {}

std::expected<LifecycleEventExecutor, ScriptError> LifecycleEventExecutor::create(
    LifecycleEventType event, const DeploymentSpec& spec, fs::path current_dir,
    const std::optional<fs::path>& last_successful_dir,
    const std::optional<fs::path>& most_recent_dir) {
  // An unrecognised deployment type is treated as in-place instead of failing, which also rules
  // out the blue/green rollback choices.
  const DeploymentType type =
      parse_deployment_type(spec.deployment_type).value_or(DeploymentType::InPlace);
  const fs::path selected = select_deployment_dir(event, spec.deployment_creator, type, current_dir,
                                                  last_successful_dir, most_recent_dir);
  fs::path archive = selected / "deployment-archive";
  std::error_code ec;
  std::optional<fs::path> archive_dir;
  std::optional<AppSpec> app_spec;
  // With no archive, or when the probe fails, both optionals stay empty and the executor is still
  // created; execute then has nothing to run.
  if (fs::exists(archive, ec)) {
    // If the search finds no file, the plain configured path is tried, so the read fails and the
    // error message has a concrete path to name.
    const fs::path app_spec_path =
        application_specification::find_app_spec_file(archive, spec.appspec_filename)
            .value_or(archive / spec.appspec_filename);
    const auto text = application_specification::read_app_spec_text(app_spec_path);
    if (!text) {
      return std::unexpected(creation_error(application_specification::app_spec_not_found_message(
          spec.appspec_filename, archive, app_spec_path)));
    }
    auto parsed = AppSpec::parse(*text);
    if (!parsed) {
      return std::unexpected(creation_error(parsed.error().text()));
    }
    app_spec = std::move(*parsed);
    archive_dir = std::move(archive);
  }
  // Must come before the return statement, which moves event and current_dir away.
  Environment env = deployment_environment(event, spec, current_dir);
  return LifecycleEventExecutor(std::move(event), std::move(current_dir), std::move(archive_dir),
                                std::move(app_spec), std::move(env));
}

LifecycleEventExecutor& LifecycleEventExecutor::with_env_policy(ScriptPolicy policy) {
  policy_ = policy;
  return *this;
}

LifecycleEventExecutor& LifecycleEventExecutor::with_reject_path_traversal(bool reject) {
  reject_path_traversal_ = reject;
  return *this;
}

LifecycleEventExecutor& LifecycleEventExecutor::with_restrict_log_permissions(bool restrict) {
  restrict_log_permissions_ = restrict;
  return *this;
}

LifecycleEventExecutor& LifecycleEventExecutor::with_termination_waits(TerminationWaits waits) {
  waits_ = waits;
  return *this;
}

std::expected<std::vector<std::string>, ScriptError> LifecycleEventExecutor::execute() const {
  // Returning here and on an empty script list happens before the log is opened, so an event with
  // nothing to run creates no log file.
  if (!app_spec_ || !archive_dir_) {
    return std::vector<std::string>{};
  }
  // The lookup goes by name rather than kind, so custom events find their hooks the same way as
  // known ones.
  const auto& scripts = app_spec_->hooks().get(event_.text());
  if (scripts.empty()) {
    return std::vector<std::string>{};
  }
  logging::info("Executing lifecycle event",
                {{"event", event_.text()}, {"script_count", scripts.size()}});

  // A log file that cannot be opened does not stop the deployment: the scripts run with an
  // in-memory log, and errors can still carry its lines.
  auto opened = ScriptRunLog::open_with_policy(deployment_dir_ / "logs" / "scripts.log",
                                               restrict_log_permissions_);
  auto log =
      std::make_shared<SharedScriptRunLog>(opened ? std::move(*opened) : ScriptRunLog::in_memory());
  log->write_line("", fmt::format("LifecycleEvent - {}", event_.text()));

  for (const application_specification::ScriptInfo& script : scripts) {
    const std::string& location = script.location().as_str();
    // Leading separators are stripped because appending an absolute path would replace the archive
    // directory: "/scripts/start.sh" becomes "scripts/start.sh" below the archive. For a location
    // of separators only, the search returns npos and the minimum turns that into an empty
    // remainder instead of an out-of-range substr.
    const fs::path relative = std::string_view(location).substr(
        std::min(location.find_first_not_of("/\\"), location.size()));
    const fs::path script_path = *archive_dir_ / relative;
    log->write_line("", fmt::format("Script - {}", location));
    logging::debug("Running lifecycle script", {{"script", location}});

    // When enabled, this comes before the script's path is probed, made executable or run. A
    // location such as "scripts/../../x" normalises to a sibling of the archive and is refused.
    if (reject_path_traversal_ && !is_within(script_path, *archive_dir_)) {
      return std::unexpected(ScriptError(
          ErrorCode::ScriptMissing, location, log->entries(),
          fmt::format("Script at specified location: {} resolves outside the deployment archive",
                      printable_value(location))));
    }
    std::error_code ec;
    // A probe that fails with an error also counts as a missing script.
    if (!fs::exists(script_path, ec)) {
      return std::unexpected(
          ScriptError(ErrorCode::ScriptMissing, location, log->entries(),
                      fmt::format("Script does not exist at specified location: {}",
                                  printable_value(script_path.string()))));
    }

    system::ensure_executable(*archive_dir_, relative);
    // A sudo setting that is absent or false both come out as false here.
    Script run = Script::with_env_policy(script_path, script.runas(), script.sudo() == true,
                                         environment_, policy_, log);
    run.with_termination_waits(waits_);
    system::report_progress(
        {system::ProgressUnit::Seconds, 0, script.timeout().seconds(), location});
    const ScriptOutcome outcome = run.execute(std::chrono::seconds(script.timeout().seconds()));
    // Variants are equal only when they hold the same alternative, so a failure text can never
    // pass for exit code 0.
    if (outcome == ScriptOutcome(0)) {
      continue;
    }
    // The entries are read after the run, so the error includes lines logged up to this point,
    // earlier scripts' lines among them as far as the log retains them.
    return std::unexpected(ScriptError(outcome_code(outcome), location, log->entries(),
                                       outcome_message(outcome, script)));
  }
  return log->entries();
}

}  // namespace velmora::lifecycle_event
