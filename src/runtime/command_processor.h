// Carries one host command through its life on this host: fetch and check its deployment
// specification, record it, acknowledge it (telling the service whether it is a no-op), execute
// it through the dispatcher while the tracker records it as in flight, record its outcome and
// report its completion. From before the acknowledgement until after the report the tracker
// holds a record, so that a restart in between reports the command: with its recorded outcome,
// or as failed.
//
// Shared by the poller and every command thread; never mutated after construction and holds no
// lock of its own. Concurrent `process` calls for different host commands are safe: the client,
// the dispatcher's handlers and the tracker's per-deployment files are.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "deployment_specification/deployment_spec.h"
#include "host_command/command_dispatcher.h"
#include "runtime/command_service_client.h"
#include "runtime/deployment_tracker.h"
#include "system/clock.h"

namespace velmora::runtime {

inline constexpr std::string_view kDeploymentSystem = "Velmora";

// Why a host command was abandoned without a completion report; the service may deliver it again.
class CommandProcessorError {
 public:
  enum class Kind {
    GetDeploymentSpecification,  // "GetDeploymentSpecification failed: {}"
    DeploymentSystemMismatch,    // "Deployment System mismatch: {} != {}"
    ParseDeploymentSpec,         // "Failed to parse deployment spec: {}"
    Acknowledgement,             // "PutHostCommandAcknowledgement failed: {}"
  };

  CommandProcessorError(Kind kind, std::string detail);
  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  Kind kind_;
  std::string detail_;
};

// Verifies a specification envelope (format, payload) and parses the document inside.
using SpecParser = std::function<std::expected<deployment_specification::DeploymentSpec,
                                               deployment_specification::DeploymentSpecError>(
    std::string_view format, std::string_view payload)>;

// What the poller's command threads run for each host command.
class HostCommandProcessor {
 public:
  virtual ~HostCommandProcessor() = default;
  // Success also when the command failed and that failure was reported; an error means the
  // command was abandoned before execution, without a completion report.
  virtual std::expected<void, CommandProcessorError> process(const HostCommand& command) const = 0;
};

class CommandProcessor final : public HostCommandProcessor {
 public:
  // `parse_spec` is normally `DeploymentSpec::parse` (developer mode from the process
  // environment); `clock` times the execution for the log.
  CommandProcessor(std::shared_ptr<CommandServiceClient> client,
                   std::shared_ptr<const host_command::CommandDispatcher> dispatcher,
                   std::shared_ptr<DeploymentTracker> tracker, std::string host_identifier,
                   SpecParser parse_spec, system::Clock& clock = system::system_clock());

  std::expected<void, CommandProcessorError> process(const HostCommand& command) const override;

  // Sends the completion; a failure is logged, never returned.
  void report_completion(const std::string& host_command_identifier, const std::string& status,
                         const std::string& diagnostics) const;

  const std::string& host_identifier() const { return host_identifier_; }

 private:
  std::string success_message(const HostCommand& command,
                              const deployment_specification::DeploymentSpec& spec) const;
  // Records the outcome, reports it and removes the record.
  void finish(const std::string& deployment_id, const std::string& host_command_identifier,
              const CommandOutcome& outcome) const;
  // Removes the record; a failure is logged.
  void stop_tracking(const std::string& deployment_id) const;

  std::shared_ptr<CommandServiceClient> client_;
  std::shared_ptr<const host_command::CommandDispatcher> dispatcher_;
  std::shared_ptr<DeploymentTracker> tracker_;
  std::string host_identifier_;
  std::string deployment_system_{kDeploymentSystem};
  SpecParser parse_spec_;
  system::Clock& clock_;
};

}  // namespace velmora::runtime
