/*
 * Maps an event kind to one of up to three candidate directories, probing the disk only where an
 * older revision may stand in for the current one.
 */
#include "lifecycle_event/deployment_selector.h"

#include <system_error>

namespace velmora::lifecycle_event {
namespace {

using Kind = LifecycleEventType::Kind;
namespace fs = std::filesystem;

// The current directory when its revision is unpacked, else the fallback when known.
fs::path current_or(const fs::path& current, const std::optional<fs::path>& fallback) {
  // The error code overload keeps a failed probe from throwing; it counts as not unpacked, so a
  // known fallback is taken.
  std::error_code ec;
  if (fs::exists(current / "deployment-archive", ec) || !fallback) {
    return current;
  }
  return *fallback;
}

}  // namespace

fs::path select_deployment_dir(const LifecycleEventType& event, std::string_view deployment_creator,
                               DeploymentType deployment_type, const fs::path& current_dir,
                               const std::optional<fs::path>& last_successful_dir,
                               const std::optional<fs::path>& most_recent_dir) {
  const bool blue_green_rollback =
      deployment_creator == kRollbackCreator && deployment_type == DeploymentType::BlueGreen;
  switch (event.kind()) {
    case Kind::BeforeBlockTraffic:
    case Kind::AfterBlockTraffic:
      return current_or(current_dir, blue_green_rollback ? most_recent_dir : last_successful_dir);
    case Kind::ApplicationStop:
      return current_or(current_dir, last_successful_dir);
    case Kind::BeforeAllowTraffic:
    case Kind::AfterAllowTraffic:
      // Outside a blue/green rollback the current directory is returned unprobed, so it may hold
      // no archive.
      return blue_green_rollback ? current_or(current_dir, last_successful_dir) : current_dir;
    case Kind::BeforeInstall:
    case Kind::AfterInstall:
    case Kind::ApplicationStart:
    case Kind::ValidateService:
    case Kind::Custom:
      return current_dir;
  }
  // Every enumerator returns above; this serves only a kind holding a value outside the
  // enumeration.
  return current_dir;
}

}  // namespace velmora::lifecycle_event
