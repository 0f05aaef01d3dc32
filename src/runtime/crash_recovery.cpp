#include "runtime/crash_recovery.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "runtime/diagnostics.h"

namespace velmora::runtime {

void recover(CommandServiceClient& client, DeploymentTracker& tracker) {
  for (;;) {
    auto active = tracker.get_active_deployment();
    if (!active) {
      logging::error(
          fmt::format("Exception thrown during restart recovery: {}", active.error().text()));
      return;
    }
    if (!*active) {
      return;
    }
    const ActiveDeployment& deployment = **active;
    logging::warn(fmt::format(
        "Deployment tracking file found for {}. The agent likely restarted while running a "
        "customer-supplied script. Failing the lifecycle event.",
        deployment.deployment_id));
    const std::string diagnostics = diagnostics::from_failure_after_restart(kRestartFailureMessage);
    logging::info(fmt::format("Calling PutHostCommandComplete: 'Failed' {}",
                              deployment.host_command_identifier));
    auto reported =
        client.put_host_command_complete(deployment.host_command_identifier, "Failed", diagnostics);
    if (!reported) {
      logging::error(fmt::format("Failed to report crash recovery for {}: {}",
                                 deployment.deployment_id, reported.error().text()));
      return;
    }
    auto stopped = tracker.stop_tracking(deployment.deployment_id);
    if (!stopped) {
      logging::error(fmt::format("Failed to clean deployment tracking for {}: {}",
                                 deployment.deployment_id, stopped.error().text()));
      if (auto cleaned = tracker.clean_all(); !cleaned) {
        logging::error(
            fmt::format("Failed to clean all deployment tracking: {}", cleaned.error().text()));
      }
      return;
    }
  }
}

}  // namespace velmora::runtime
