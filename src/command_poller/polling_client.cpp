/*
 * Forwards each call unchanged to one shared commands client, so the poll loop and the command
 * processor can work through the same object. Results and errors come back as the client gives
 * them; nothing is retried, cached or logged here.
 */
#include "command_poller/polling_client.h"

#include <utility>

namespace velmora::command_poller {

// The pointer is dereferenced without a check in each method, so it must not be null.
VelmoraPollingClient::VelmoraPollingClient(
    std::shared_ptr<ulvax_clients::VelmoraCommandClient> client)
    : client_(std::move(client)) {}

std::expected<std::optional<runtime::HostCommand>, runtime::VelmoraClientError>
VelmoraPollingClient::poll_host_command(const std::string& host_identifier) {
  return client_->poll_host_command(host_identifier);
}

// Asks the client's gate anew on each call, so the answer can change between two calls and holds
// only for the moment it was given.
bool VelmoraPollingClient::is_throttled() const {
  return client_->throttle_gate()->is_throttled();
}

std::expected<runtime::DeploymentSpecification, runtime::VelmoraClientError>
VelmoraPollingClient::get_deployment_specification(const std::string& deployment_execution_id,
                                                   const std::string& host_identifier) {
  return client_->get_deployment_specification(deployment_execution_id, host_identifier);
}

std::expected<runtime::AckStatus, runtime::VelmoraClientError>
VelmoraPollingClient::put_host_command_acknowledgement(const std::string& host_command_identifier,
                                                       const std::string& diagnostics) {
  return client_->put_host_command_acknowledgement(host_command_identifier, diagnostics);
}

std::expected<void, runtime::VelmoraClientError> VelmoraPollingClient::put_host_command_complete(
    const std::string& host_command_identifier, const std::string& status,
    const std::string& diagnostics) {
  return client_->put_host_command_complete(host_command_identifier, status, diagnostics);
}

}  // namespace velmora::command_poller
