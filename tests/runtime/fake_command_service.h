// A stand-in for the commands client: records every call in order and answers as told.
// Thread-safe, so command threads may share it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/command_service_client.h"

namespace velmora::runtime::testing {

// The one refusal used for specification and acknowledgement errors, and for completions unless a
// test sets another.
inline VelmoraClientError rejected() {
  return VelmoraClientError::lock("rejected");
}

// One mutex guards both recorded lists and is held for the whole of each call, hooks included. A
// hook must therefore not call back into this object, not even calls(), because the mutex is not
// recursive and the thread would block itself.
class FakeCommandService : public CommandServiceClient {
 public:
  struct Completion {
    std::string host_command_identifier;
    std::string status;
    std::string diagnostics;
    bool operator==(const Completion&) const = default;
  };

  std::expected<DeploymentSpecification, VelmoraClientError> get_deployment_specification(
      const std::string& deployment_execution_id, const std::string& host_identifier) override {
    std::lock_guard lock(mu_);
    // The call is recorded before the answer is chosen, so refused calls show up in the list as
    // well.
    calls_.push_back("GetDeploymentSpecification " + deployment_execution_id + " " +
                     host_identifier);
    if (spec_error) {
      return std::unexpected(rejected());
    }
    return specification;
  }

  std::expected<AckStatus, VelmoraClientError> put_host_command_acknowledgement(
      const std::string& host_command_identifier, const std::string& diagnostics) override {
    std::lock_guard lock(mu_);
    calls_.push_back("PutHostCommandAcknowledgement " + host_command_identifier + " " +
                     diagnostics);
    // Runs once the call is recorded but before it is answered, so a hook that throws leaves a
    // call without a reply.
    on_acknowledgement();
    if (ack_error) {
      return std::unexpected(rejected());
    }
    return ack_status;
  }

  std::expected<void, VelmoraClientError> put_host_command_complete(
      const std::string& host_command_identifier, const std::string& status,
      const std::string& diagnostics) override {
    std::lock_guard lock(mu_);
    // The diagnostics are left out of this line; completions() has them in full.
    calls_.push_back("PutHostCommandComplete " + host_command_identifier + " " + status);
    completions_.push_back({host_command_identifier, status, diagnostics});
    on_completion();
    // Counts down one failure per call: with 2, the first two completions fail and the third
    // succeeds, and all three are recorded.
    if (complete_errors > 0) {
      --complete_errors;
      return std::unexpected(complete_error);
    }
    return {};
  }

  // Returns a copy made under the lock, so a test may look at it while command threads go on
  // calling.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Completion> completions() const {
    std::lock_guard lock(mu_);
    return completions_;
  }

  // Answers; set before the calls start.
  DeploymentSpecification specification{"Velmora", "JSON", "{}"};
  bool spec_error = false;
  AckStatus ack_status = AckStatus::InProgress;
  bool ack_error = false;
  int complete_errors = 0;  // how many completions fail next, with `complete_error`
  VelmoraClientError complete_error = rejected();
  // Run inside the calls, where an agent killed in the middle of them would stop.
  std::function<void()> on_acknowledgement = [] {};
  std::function<void()> on_completion = [] {};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Completion> completions_;
};

}  // namespace velmora::runtime::testing
