// The commands-service operations the poller needs: the processor's three plus the poll itself
// and a look at the shared throttle gate.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/command_service_client.h"

namespace velmora::command_poller {

class PollingClient : public runtime::CommandServiceClient {
 public:
  virtual std::expected<std::optional<runtime::HostCommand>, runtime::VelmoraClientError>
  poll_host_command(const std::string& host_identifier) = 0;
  // True while the throttle gate shared by every client of the worker is closed.
  virtual bool is_throttled() const = 0;
};

// The agent's commands client seen through `PollingClient`.
class VelmoraPollingClient final : public PollingClient {
 public:
  explicit VelmoraPollingClient(std::shared_ptr<ulvax_clients::VelmoraCommandClient> client);

  std::expected<std::optional<runtime::HostCommand>, runtime::VelmoraClientError> poll_host_command(
      const std::string& host_identifier) override;
  bool is_throttled() const override;
  std::expected<runtime::DeploymentSpecification, runtime::VelmoraClientError>
  get_deployment_specification(const std::string& deployment_execution_id,
                               const std::string& host_identifier) override;
  std::expected<runtime::AckStatus, runtime::VelmoraClientError> put_host_command_acknowledgement(
      const std::string& host_command_identifier, const std::string& diagnostics) override;
  std::expected<void, runtime::VelmoraClientError> put_host_command_complete(
      const std::string& host_command_identifier, const std::string& status,
      const std::string& diagnostics) override;

 private:
  std::shared_ptr<ulvax_clients::VelmoraCommandClient> client_;
};

}  // namespace velmora::command_poller
