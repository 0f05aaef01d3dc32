/*
 * Compares the lifecycle events of an AppSpec with those the deployment can run, in both
 * directions, and names the offending events in one message. Unknown events are checked first, so
 * an AppSpec with both problems gets only that error.
 */
#include "host_command/commands/appspec_validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace velmora::host_command {

std::expected<void, std::string> validate_hooks(
    const application_specification::AppSpec& app_spec, std::string_view appspec_filename,
    const std::optional<std::vector<std::string>>& all_possible_lifecycle_events,
    const std::vector<std::string>& hook_command_names,
    const std::vector<std::string>& default_lifecycle_events) {
  if (!all_possible_lifecycle_events) {
    return {};
  }
  const std::vector<std::string>& possible = *all_possible_lifecycle_events;
  // Hook command names count as known here, but they do not excuse a possible event from the
  // second check below.
  std::set<std::string, std::less<>> known(possible.begin(), possible.end());
  known.insert(hook_command_names.begin(), hook_command_names.end());

  std::vector<std::string> unknown;
  for (const auto& [event, scripts] : app_spec.hooks().entries()) {
    if (!known.contains(event)) {
      unknown.push_back(event);
    }
  }
  if (!unknown.empty()) {
    return std::unexpected(fmt::format("{}) file contains unknown lifecycle events: {}",
                                       appspec_filename, fmt::join(unknown, ", ")));
  }

  const std::set<std::string, std::less<>> defaults(default_lifecycle_events.begin(),
                                                    default_lifecycle_events.end());
  // With possible events A and B, A being a default and neither in the AppSpec, only B is
  // reported: a default event may be left out.
  std::vector<std::string> missing;
  for (const std::string& event : possible) {
    if (!defaults.contains(event) && !app_spec.hooks().has_event(event)) {
      missing.push_back(event);
    }
  }
  if (!missing.empty()) {
    return std::unexpected(fmt::format(
        "You specified a lifecycle event which is not a default one and doesn't exist in your {} "
        "file: {}",
        appspec_filename, fmt::join(missing, ",")));
  }
  return {};
}

}  // namespace velmora::host_command
