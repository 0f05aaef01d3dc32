#include "runtime/crash_recovery.h"

#include <fmt/format.h>

#include "lifecycle_event/process_ops.h"
#include "logging/log.h"
#include "runtime/diagnostics.h"

namespace velmora::runtime {
namespace {

// The service answers a completion it will never accept (the command already completed, for
// instance when the agent died after reporting but before removing the record) with a client
// error; trying again at every start would not change that.
bool refused_for_good(const VelmoraClientError& error) {
  const commands::Error* cause = error.cause();
  return cause != nullptr && cause->kind() == commands::ErrorKind::ClientException;
}

// The hook script the dead agent was running dies with it, but what the script started in the
// background does not; it must not go on changing the host behind a report that says the event
// failed.
void end_script_group(const TrackingRecord& record) {
  if (!record.script_group) {
    return;
  }
  switch (lifecycle_event::end_recorded_process_group(*record.script_group)) {
    case lifecycle_event::RecordedGroupEnd::Ended:
      logging::warn(
          fmt::format("Killed the processes the interrupted hook script of {} left running",
                      record.deployment_id),
          {{"process_group", *record.script_group}});
      break;
    case lifecycle_event::RecordedGroupEnd::Gone:
      break;
    case lifecycle_event::RecordedGroupEnd::NotOurs:
      logging::warn(fmt::format("The recorded hook script process group of {} is not the agent's "
                                "any more; left alone",
                                record.deployment_id),
                    {{"process_group", *record.script_group}});
      break;
  }
}

// What the record's command is reported with: the outcome it recorded before its agent died, or a
// failure after the restart.
CommandOutcome outcome_to_report(const TrackingRecord& record) {
  if (record.outcome) {
    logging::warn(fmt::format(
        "Deployment tracking file found for {} with the outcome \"{}\" recorded. The agent "
        "likely restarted before it finished reporting it. Reporting it again.",
        record.deployment_id, record.outcome->status));
    return *record.outcome;
  }
  if (record.started) {
    logging::warn(fmt::format(
        "Deployment tracking file found for {}. The agent likely restarted while running a "
        "customer-supplied script. Failing the lifecycle event.",
        record.deployment_id));
  } else {
    logging::warn(fmt::format(
        "Deployment tracking file found for {}. The agent likely restarted before it started the "
        "host command it had received. Failing the lifecycle event.",
        record.deployment_id));
  }
  return {"Failed", diagnostics::from_failure_after_restart(kRestartFailureMessage)};
}

}  // namespace

void recover(CommandServiceClient& client, DeploymentTracker& tracker) {
  auto records = tracker.records();
  if (!records) {
    logging::error(
        fmt::format("Exception thrown during restart recovery: {}", records.error().text()));
    return;
  }
  for (const TrackingRecord& record : *records) {
    if (!record.host_command_identifier) {
      logging::error(fmt::format("Exception thrown during restart recovery: {}",
                                 record.host_command_identifier.error().text()),
                     {{"deployment_id", record.deployment_id}});
      continue;
    }
    const std::string& host_command_identifier = *record.host_command_identifier;
    end_script_group(record);
    const CommandOutcome outcome = outcome_to_report(record);
    if (!record.outcome) {
      // Kept before it is sent, so that a restart cut short before the record is gone sends
      // this same outcome again instead of a different one.
      if (auto recorded =
              tracker.record_outcome(record.deployment_id, host_command_identifier, outcome);
          !recorded) {
        logging::error(fmt::format("Failed to record the crash recovery outcome for {}: {}",
                                   record.deployment_id, recorded.error().text()));
      }
    }
    logging::info(fmt::format("Calling PutHostCommandComplete: '{}' {}", outcome.status,
                              host_command_identifier));
    auto reported = client.put_host_command_complete(host_command_identifier, outcome.status,
                                                     outcome.diagnostics);
    if (!reported) {
      logging::error(fmt::format("Failed to report crash recovery for {}: {}", record.deployment_id,
                                 reported.error().text()));
      if (!refused_for_good(reported.error())) {
        continue;
      }
      logging::warn(fmt::format(
          "The service refused the crash recovery report for {}; removing its tracking file",
          record.deployment_id));
    }
    auto stopped = tracker.stop_tracking(record.deployment_id);
    if (!stopped) {
      logging::error(fmt::format("Failed to clean deployment tracking for {}: {}",
                                 record.deployment_id, stopped.error().text()));
      if (auto cleaned = tracker.clean_all(); !cleaned) {
        logging::error(
            fmt::format("Failed to clean all deployment tracking: {}", cleaned.error().text()));
      }
      return;
    }
  }
}

}  // namespace velmora::runtime
