/*
 * Drives a host command through a fixed sequence: fetch the specification, check its system name,
 * parse it, record, acknowledge, execute and finish. A failure up to and including the
 * acknowledgement returns an error with no completion sent; one after it is reported to the
 * service and `process` returns success. The state that must survive a restart sits in the
 * tracker, so a path that wrote a record also gives it up, through `finish` when a completion is
 * due and through the local `forget` when none is.
 */
#include "runtime/command_processor.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "lifecycle_event/live_scripts.h"
#include "logging/log.h"
#include "runtime/diagnostics.h"
#include "system/text.h"

namespace velmora::runtime {
namespace {

using deployment_specification::DeploymentSpec;

// The three commands that never run a lifecycle event, so the service never treats them as no-ops.
bool is_always_executed(std::string_view command_name) {
  // The match is exact and case-sensitive: "install" would not count and would go on to the
  // dispatcher's no-op check.
  return command_name == "Install" || command_name == "UpdateDeploymentAgent" ||
         command_name == "DownloadBundle";
}

// Nanoseconds to whole milliseconds only divides, so it cannot overflow.
std::int64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  // The cast truncates toward zero, so 1.9 ms is logged as 1 and anything under a millisecond as
  // 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// Keeps the tracking file naming the hook script the command runs right now, so that crash
// recovery can end what the script leaves behind if the agent dies meanwhile.
class TrackedScriptGroups final : public lifecycle_event::ScriptGroupListener {
 public:
  // Both identifiers are kept as views, so the strings behind them must outlive this object. In
  // `process` they belong to the parsed specification and the command, which last until it
  // returns.
  TrackedScriptGroups(DeploymentTracker& tracker, std::string_view deployment_id,
                      std::string_view host_command_identifier)
      : tracker_(tracker),
        deployment_id_(deployment_id),
        host_command_identifier_(host_command_identifier) {}

  void started(std::string_view record) override { track(record); }
  // Clears the recorded script, so that recovery does not go after a group whose script has
  // already ended.
  void ended() override { track(std::nullopt); }

 private:
  void track(std::optional<std::string_view> record) {
    // The listener calls return nothing, so a failed write cannot stop the script; it is logged
    // and the hook goes on.
    if (auto tracked =
            tracker_.track_script_group(deployment_id_, host_command_identifier_, record);
        !tracked) {
      logging::error(
          fmt::format("Failed to track the hook script's processes: {}", tracked.error().text()));
    }
  }

  DeploymentTracker& tracker_;
  std::string_view deployment_id_;
  std::string_view host_command_identifier_;
};

// A record that could not be written is logged; the command is reported either way.
std::expected<void, DeploymentTrackerError> logged(
    std::expected<void, DeploymentTrackerError> recorded) {
  // The result is handed back unchanged, which lets `process` log a failure and keep it for the
  // later completion report in one assignment.
  if (!recorded) {
    logging::error(fmt::format("Failed to start deployment tracking: {}", recorded.error().text()));
  }
  return recorded;
}

}  // namespace

CommandProcessorError::CommandProcessorError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)) {}

std::string CommandProcessorError::text() const {
  // There is no default case, so compilers that check enum switches can point out a new kind
  // without a text. The return after the switch serves only values outside the enumerators.
  switch (kind_) {
    case Kind::GetDeploymentSpecification:
      return fmt::format("GetDeploymentSpecification failed: {}", detail_);
    case Kind::DeploymentSystemMismatch:
      // The expected name stands left and the received one right: an envelope from "Other" gives
      // "Deployment System mismatch: Velmora != Other".
      return fmt::format("Deployment System mismatch: {} != {}", kDeploymentSystem, detail_);
    case Kind::ParseDeploymentSpec:
      return fmt::format("Failed to parse deployment spec: {}", detail_);
    case Kind::Acknowledgement:
      return fmt::format("PutHostCommandAcknowledgement failed: {}", detail_);
  }
  return detail_;
}

// The clock is held by reference, unlike the shared collaborators, so the caller must keep it
// alive as long as the processor.
CommandProcessor::CommandProcessor(
    std::shared_ptr<CommandServiceClient> client,
    std::shared_ptr<const host_command::CommandDispatcher> dispatcher,
    std::shared_ptr<DeploymentTracker> tracker, std::string host_identifier, SpecParser parse_spec,
    system::Clock& clock)
    : client_(std::move(client)),
      dispatcher_(std::move(dispatcher)),
      tracker_(std::move(tracker)),
      host_identifier_(std::move(host_identifier)),
      parse_spec_(std::move(parse_spec)),
      clock_(clock) {}

std::expected<void, CommandProcessorError> CommandProcessor::process(
    const HostCommand& command) const {
  using Kind = CommandProcessorError::Kind;
  logging::info("Processing host command",
                {{"command_name", command.command_name},
                 {"deployment_execution_id", command.deployment_execution_id},
                 {"host_command_id", command.host_command_identifier}});

  logging::debug("Fetching deployment specification",
                 {{"deployment_execution_id", command.deployment_execution_id}});
  auto envelope =
      client_->get_deployment_specification(command.deployment_execution_id, host_identifier_);
  if (!envelope) {
    return std::unexpected(
        CommandProcessorError(Kind::GetDeploymentSpecification, envelope.error().text()));
  }
  logging::debug(fmt::format("GetDeploymentSpecification: Deployment System = {}",
                             envelope->deployment_system));
  // Checked before parsing, so a payload meant for another deployment system never reaches the
  // parser.
  if (envelope->deployment_system != deployment_system_) {
    return std::unexpected(
        CommandProcessorError(Kind::DeploymentSystemMismatch, envelope->deployment_system));
  }
  auto parsed = parse_spec_(envelope->format, envelope->payload);
  if (!parsed) {
    return std::unexpected(CommandProcessorError(Kind::ParseDeploymentSpec, parsed.error().text()));
  }
  const DeploymentSpec& spec = *parsed;

  logging::Span span("deployment", {{"deployment_id", spec.deployment_id},
                                    {"command", command.command_name},
                                    {"app", spec.application_name}});
  logging::info("Deployment spec parsed", {{"deployment_group", spec.deployment_group_name}});

  // Identifiers that cannot name a tracking file are found before anything is acknowledged or
  // read from disk under their names; such a command is failed rather than abandoned.
  const auto trackable = check_trackable(spec.deployment_id, command.host_command_identifier);
  // The order of the tests matters: with identifiers that cannot be tracked, `is_noop` is false
  // and the dispatcher is never asked.
  const bool is_noop = trackable && !is_always_executed(command.command_name) &&
                       dispatcher_->is_noop(command.command_name, spec);
  const std::string& host_command_id = command.host_command_identifier;

  // Recorded before the acknowledgement, so that an agent that dies from here on leaves a record
  // that the next start reports. A command that cannot be recorded is still acknowledged and then
  // reported failed: the report needs no disk.
  std::expected<void, DeploymentTrackerError> recorded;
  // A default-constructed `recorded` holds success, so for an untrackable command it looks as if a
  // record existed. That is why `forget` tests both flags, and why `trackable` is checked before
  // `recorded` further down.
  if (trackable) {
    recorded = logged(tracker_->record_not_started(spec.deployment_id, host_command_id));
  }
  const auto forget = [&] {
    if (trackable && recorded) {
      stop_tracking(spec.deployment_id);
    }
  };

  logging::debug("Calling PutHostCommandAcknowledgement:");
  auto status = client_->put_host_command_acknowledgement(host_command_id,
                                                          diagnostics::acknowledgement(is_noop));
  if (!status) {
    // The command is abandoned here, so its record must go too; otherwise the next start would
    // report it as failed.
    forget();
    return std::unexpected(CommandProcessorError(Kind::Acknowledgement, status.error().text()));
  }
  logging::debug(fmt::format("Command Status = {}", ulvax_clients::debug_name(*status)));
  switch (*status) {
    case AckStatus::Succeeded:
      forget();
      return {};
    case AckStatus::Failed:
      logging::info(
          fmt::format("Received Failed for command {}, checking whether command is a "
                      "noop...",
                      command.command_name));
      // A no-op is completed as succeeded without being executed. For other commands the record is
      // dropped and no completion is sent.
      if (is_noop) {
        finish(spec.deployment_id, host_command_id,
               {"Succeeded", diagnostics::success("CompletedNoopCommand")});
      } else {
        forget();
      }
      return {};
    case AckStatus::InProgress:
      break;
  }

  // Reported directly rather than through `finish`, which would hand the tracker a deployment id
  // it cannot use.
  if (!trackable) {
    const std::string message =
        fmt::format("Cannot track this host command: {}", trackable.error());
    logging::error(message);
    report_completion(host_command_id, "Failed", diagnostics::from_error(message));
    return {};
  }
  // Skipped when the first record failed, so that the original error is the one reported below.
  if (recorded) {
    recorded = logged(tracker_->start_tracking(spec.deployment_id, host_command_id));
  }
  // Without a record, a crash during execution would go unnoticed at the next start, so the
  // command is failed without being run.
  if (!recorded) {
    finish(spec.deployment_id, host_command_id,
           {"Failed", diagnostics::from_error(fmt::format("Failed to start deployment tracking: {}",
                                                          recorded.error().text()))});
    return {};
  }

  logging::info("Executing command");
  const auto started = clock_.now();
  TrackedScriptGroups script_groups(*tracker_, spec.deployment_id, host_command_id);
  // The lambda limits `listening` to the dispatcher call. `script_groups` is declared outside it
  // and so outlives the registration that refers to it.
  auto executed = [&] {
    const lifecycle_event::ListenToScriptGroups listening(script_groups);
    return dispatcher_->execute_command(command.command_name, spec);
  }();
  const std::int64_t elapsed_ms = whole_milliseconds(clock_.now() - started);
  if (!executed) {
    const host_command::CommandError& error = executed.error();
    logging::error("Command failed", {{"elapsed_ms", elapsed_ms}, {"error", error.message()}});
    // A script error gets its own diagnostics; when the pointer is null, the plain message is
    // used.
    finish(spec.deployment_id, host_command_id,
           {"Failed", error.script_error() != nullptr
                          ? diagnostics::from_script_error(*error.script_error())
                          : diagnostics::from_error(error.message())});
  } else {
    logging::info("Command succeeded", {{"elapsed_ms", elapsed_ms}});
    finish(spec.deployment_id, host_command_id,
           {"Succeeded", diagnostics::success(success_message(command, spec))});
  }
  return {};
}

// The order is the point: outcome, report, removal. Removing the record before the report would
// let a restart in between lose the completion.
void CommandProcessor::finish(const std::string& deployment_id,
                              const std::string& host_command_identifier,
                              const CommandOutcome& outcome) const {
  // Kept until the report is sent, so that a restart in between sends this outcome instead of a
  // failure. A record that cannot take it still leaves the report to be sent.
  if (auto kept = tracker_->record_outcome(deployment_id, host_command_identifier, outcome);
      !kept) {
    logging::error(
        fmt::format("Failed to record the outcome of the host command: {}", kept.error().text()));
  }
  report_completion(host_command_identifier, outcome.status, outcome.diagnostics);
  stop_tracking(deployment_id);
}

// A record left behind is found by crash recovery at the next start, which reports its command
// again.
void CommandProcessor::stop_tracking(const std::string& deployment_id) const {
  if (auto stopped = tracker_->stop_tracking(deployment_id); !stopped) {
    logging::error(fmt::format("Failed to stop deployment tracking: {}", stopped.error().text()));
  }
}

// Only "DownloadBundle" has something to say; other commands get an empty message. A marker
// containing "abc" and a newline gives "BundleSource=abc".
std::string CommandProcessor::success_message(const HostCommand& command,
                                              const DeploymentSpec& spec) const {
  if (command.command_name != "DownloadBundle") {
    return {};
  }
  const auto path =
      dispatcher_->archives().deployment_root_dir(spec.deployment_group_id, spec.deployment_id) /
      ".bundle-source";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Taken right after the failed open, before another call can overwrite `errno`. A missing
    // marker does not fail the command.
    const std::error_code error(errno, std::generic_category());
    logging::debug(fmt::format("No bundle source marker to report: {}", error.message()),
                   {{"path", path}});
    return {};
  }
  std::ostringstream content;
  // An empty marker inserts no characters and sets the failbit on `content`, but `str()` still
  // returns an empty string, so the message is just "BundleSource=".
  content << in.rdbuf();
  return "BundleSource=" + std::string(system::trim_whitespace(content.str()));
}

// Needs only the host command identifier, no tracking record, so it also serves commands that
// could not be tracked.
void CommandProcessor::report_completion(const std::string& host_command_identifier,
                                         const std::string& status,
                                         const std::string& diagnostics) const {
  logging::debug(fmt::format("Calling PutHostCommandComplete: \"{}\"", status));
  if (auto reported =
          client_->put_host_command_complete(host_command_identifier, status, diagnostics);
      !reported) {
    logging::error(fmt::format("Failed to report command completion: {}", reported.error().text()));
  }
}

}  // namespace velmora::runtime
