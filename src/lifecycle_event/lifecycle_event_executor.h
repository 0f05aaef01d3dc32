// Runs the scripts one AppSpec assigns to one lifecycle event of one deployment.
//
// Creation picks the deployment whose unpacked revision serves the event, loads its AppSpec and
// builds the variables every script of the deployment sees. `execute` runs the event's scripts
// one after another with one shared script run log ("logs/scripts.log" in the current
// deployment's directory) and answers the log's retained lines, or the `ScriptError` of the
// first script that failed; later scripts do not run. An executor without an unpacked revision,
// or whose AppSpec has no scripts for the event, is a no-op.
//
// Created for one event of one command and used once, on the command's thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "application_specification/app_spec.h"
#include "deployment_specification/deployment_spec.h"
#include "lifecycle_event/lifecycle_event_type.h"
#include "lifecycle_event/script.h"
#include "lifecycle_event/script_error.h"

namespace velmora::lifecycle_event {

class LifecycleEventExecutor {
 public:
  // `current_dir` is the deployment's own directory (root / group id / deployment id).
  static std::expected<LifecycleEventExecutor, ScriptError> create(
      LifecycleEventType event, const deployment_specification::DeploymentSpec& spec,
      std::filesystem::path current_dir,
      const std::optional<std::filesystem::path>& last_successful_dir,
      const std::optional<std::filesystem::path>& most_recent_dir);

  LifecycleEventExecutor& with_env_policy(ScriptPolicy policy);
  // Refuse scripts whose location leads outside the unpacked revision.
  LifecycleEventExecutor& with_reject_path_traversal(bool reject);
  // Create the script run log's directory agent-only.
  LifecycleEventExecutor& with_restrict_log_permissions(bool restrict);
  // How long a timed-out script gets after each termination step.
  LifecycleEventExecutor& with_termination_waits(TerminationWaits waits);

  std::expected<std::vector<std::string>, ScriptError> execute() const;

  const LifecycleEventType& event() const { return event_; }
  const std::filesystem::path& deployment_dir() const { return deployment_dir_; }
  const std::optional<std::filesystem::path>& archive_dir() const { return archive_dir_; }
  const std::optional<application_specification::AppSpec>& app_spec() const { return app_spec_; }
  const Environment& environment() const { return environment_; }

 private:
  LifecycleEventExecutor(LifecycleEventType event, std::filesystem::path deployment_dir,
                         std::optional<std::filesystem::path> archive_dir,
                         std::optional<application_specification::AppSpec> app_spec,
                         Environment environment);

  LifecycleEventType event_;
  std::filesystem::path deployment_dir_;
  std::optional<std::filesystem::path> archive_dir_;
  std::optional<application_specification::AppSpec> app_spec_;
  Environment environment_;
  ScriptPolicy policy_;
  bool reject_path_traversal_ = false;
  bool restrict_log_permissions_ = false;
  TerminationWaits waits_;
};

// The variables of every script of the deployment: LIFECYCLE_EVENT, DEPLOYMENT_ID,
// APPLICATION_NAME, DEPLOYMENT_GROUP_NAME, DEPLOYMENT_GROUP_ID and the revision's BUNDLE_*
// variables (BUNDLE_ETAG falls back to ".bundle-etag" in `current_dir`).
Environment deployment_environment(const LifecycleEventType& event,
                                   const deployment_specification::DeploymentSpec& spec,
                                   const std::filesystem::path& current_dir);

// Resolves ".", "..", runs of three or more dots (one level up per dot beyond the first) and a
// leading "~" without looking at the file system.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// True when `path`, normalised, lies inside `dir`, normalised, component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace velmora::lifecycle_event
