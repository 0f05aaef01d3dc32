// Which deployment's unpacked revision serves a lifecycle event.
//
// Events that run before the new revision is in place (stopping the application, blocking
// traffic) use the scripts of the revision that is installed now; the others use the current
// deployment's. A blue/green rollback ("velmoraRollback" creating a BLUE_GREEN deployment) takes
// the traffic events from the revisions that were serving before.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lifecycle_event/lifecycle_event_type.h"

namespace velmora::lifecycle_event {

inline constexpr std::string_view kRollbackCreator = "velmoraRollback";

std::filesystem::path select_deployment_dir(
    const LifecycleEventType& event, std::string_view deployment_creator,
    DeploymentType deployment_type, const std::filesystem::path& current_dir,
    const std::optional<std::filesystem::path>& last_successful_dir,
    const std::optional<std::filesystem::path>& most_recent_dir);

}  // namespace velmora::lifecycle_event
