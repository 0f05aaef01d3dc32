// Checks an AppSpec's lifecycle events against the events the deployment can run.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application_specification/app_spec.h"

namespace velmora::host_command {

// Without a list of possible events, everything passes. Otherwise an AppSpec event that is
// neither a possible event nor a hook command fails ("{file}) file contains unknown lifecycle
// events: a, b"), and so does a possible event that is neither one of the default events nor in
// the AppSpec ("...doesn't exist in your {file} file: x,y").
std::expected<void, std::string> validate_hooks(
    const application_specification::AppSpec& app_spec, std::string_view appspec_filename,
    const std::optional<std::vector<std::string>>& all_possible_lifecycle_events,
    const std::vector<std::string>& hook_command_names,
    const std::vector<std::string>& default_lifecycle_events);

}  // namespace velmora::host_command
