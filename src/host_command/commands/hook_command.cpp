/*
 * Looks a command name up in the hook mapping and runs the lifecycle events listed under it, one
 * after another. The `with_*` setters store settings that `create_executor` later copies into a
 * new executor for every event, while `run` loops over the events and gathers their output.
 * `execute` is `run` with the error type changed. The running methods read the members without a
 * lock, so the setters belong before the object is shared between threads.
 */
#include "host_command/commands/hook_command.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/deployment_logger.h"
#include "logging/log.h"

namespace velmora::host_command {

using lifecycle_event::LifecycleEventExecutor;
using lifecycle_event::LifecycleEventType;
using lifecycle_event::ScriptError;

HookCommand::HookCommand(std::shared_ptr<const DeploymentArchives> archives, HookMapping mapping)
    : archives_(std::move(archives)), mapping_(std::move(mapping)) {}

// Setting a config is what turns the deployment log on; while the optional is empty, `run` skips
// every write to it.
HookCommand& HookCommand::with_deployment_log_config(logging::LogConfig config) {
  deployment_log_config_ = std::move(config);
  return *this;
}

HookCommand& HookCommand::with_env_policy(lifecycle_event::ScriptPolicy policy) {
  policy_ = policy;
  return *this;
}

HookCommand& HookCommand::with_reject_path_traversal(bool reject) {
  reject_path_traversal_ = reject;
  return *this;
}

HookCommand& HookCommand::with_restrict_log_permissions(bool restrict) {
  restrict_log_permissions_ = restrict;
  return *this;
}

HookCommand& HookCommand::with_termination_waits(lifecycle_event::TerminationWaits waits) {
  waits_ = waits;
  return *this;
}

// A name mapped to an empty event list still counts as handled here, although `is_noop` reports
// true for it.
bool HookCommand::handles(std::string_view command_name) const {
  return mapping_.contains(std::string(command_name));
}

std::vector<std::string> HookCommand::mapping_keys() const {
  std::vector<std::string> keys;
  for (const auto& [name, events] : mapping_) {
    keys.push_back(name);
  }
  return keys;
}

// Both an unmapped name and a mapped name with an empty list are noops; they differ only in the
// message logged. The deployment itself plays no part.
bool HookCommand::is_noop(std::string_view command_name, const DeploymentSpec&) const {
  const auto it = mapping_.find(std::string(command_name));
  if (it == mapping_.end()) {
    logging::info(
        fmt::format("Command {} is not in hook mapping; treating as noop.", command_name));
    return true;
  }
  if (it->second.empty()) {
    logging::info(
        fmt::format("Command {} has no lifecycle events mapped; treating as noop.", command_name));
    return true;
  }
  logging::info(fmt::format("Command {} has {} lifecycle event(s) mapped; non-noop.", command_name,
                            it->second.size()));
  return false;
}

// Asks the archives for the deployment's own directory and the group's last successful and most
// recent ones at call time, so a later event sees whatever they return by then.
std::expected<LifecycleEventExecutor, ScriptError> HookCommand::create_executor(
    std::string_view event_name, const DeploymentSpec& spec) const {
  auto executor = LifecycleEventExecutor::create(
      LifecycleEventType::parse_or_custom(event_name), spec,
      archives_->deployment_root_dir(spec.deployment_group_id, spec.deployment_id),
      archives_->last_successful_dir(spec.deployment_group_id),
      archives_->most_recent_dir(spec.deployment_group_id));
  if (!executor) {
    return std::unexpected(std::move(executor.error()));
  }
  executor->with_env_policy(policy_)
      .with_reject_path_traversal(reject_path_traversal_)
      .with_restrict_log_permissions(restrict_log_permissions_)
      .with_termination_waits(waits_);
  return std::move(*executor);
}

std::expected<std::vector<std::string>, ScriptError> HookCommand::run(
    std::string_view command_name, const DeploymentSpec& spec) const {
  const auto it = mapping_.find(std::string(command_name));
  // An unmapped command succeeds with no lines, in line with `is_noop`.
  if (it == mapping_.end()) {
    return std::vector<std::string>{};
  }
  const std::vector<std::string>& events = it->second;
  logging::info("Executing hook command", {{"command_name", command_name},
                                           {"events", fmt::format("{}", events)},
                                           {"deployment_id", spec.deployment_id}});

  // Stays empty when no config is set or the log can't be opened. The second case only warns, and
  // the scripts run regardless.
  std::optional<logging::DeploymentLogger> deployment_log;
  if (deployment_log_config_) {
    auto created = logging::DeploymentLogger::create(*deployment_log_config_);
    if (created) {
      deployment_log = std::move(*created);
    } else {
      logging::warn(fmt::format("Could not open deployment log: {}", created.error().message()));
    }
  }
  // The deployment log adds its own line ending; a failed write there never fails the command.
  auto to_deployment_log = [&](std::string_view line) {
    // Drops one newline at most: "done\n" is logged as "done", and "done\n\n" keeps its first
    // newline.
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
    }
    (void)deployment_log->log(line);
  };

  std::vector<std::string> lines;
  for (const std::string& event : events) {
    // Executors are built one at a time, so when the third of three events can't be built, the
    // first two have already run.
    auto executor = create_executor(event, spec);
    if (!executor) {
      return std::unexpected(std::move(executor.error()));
    }
    auto result = executor->execute();
    if (!result) {
      // The lambda dereferences `deployment_log`, so each use must sit behind this check.
      if (deployment_log) {
        to_deployment_log(fmt::format("LifecycleEvent - {}", event));
        to_deployment_log(
            fmt::format("{}/{} failed: {}", command_name, event, result.error().message()));
      }
      // Lines gathered from earlier events are dropped from the result here; with a deployment log
      // open they were already written there.
      return std::unexpected(std::move(result.error()));
    }
    // Must come before the insert below, which moves the strings out of `*result`.
    if (deployment_log) {
      for (const std::string& line : *result) {
        to_deployment_log(line);
      }
    }
    lines.insert(lines.end(), std::make_move_iterator(result->begin()),
                 std::make_move_iterator(result->end()));
  }
  return lines;
}

std::expected<std::vector<std::string>, CommandError> HookCommand::execute(
    std::string_view command_name, const DeploymentSpec& spec) {
  auto result = run(command_name, spec);
  if (!result) {
    return std::unexpected(CommandError::from_script_error(std::move(result.error())));
  }
  return std::move(*result);
}

}  // namespace velmora::host_command
