// The commands service client: five blocking operations, each one signed HTTPS POST.
//
// A client is immutable and keeps no state between calls: it does not retry, log failures or
// refresh credentials (the agent's client above it does). Any number of threads may call one
// client at once.
//
//   auto client = Client::builder().region("us-east-1").credentials(creds).build();
//   auto reply = client->poll_host_command(host_id);
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ulvax/credentials.h"
#include "velmora-commands/error.h"
#include "velmora-commands/types.h"

namespace velmora::commands {

// The largest reply body read from the service. Real replies are a few KiB (a signed
// specification tens of KiB); a larger one fails the call as `Network` ("response body larger
// than 8388608 bytes") without being read further.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

class Client;
class Transport;  // the blocking HTTP client, shared between copies of a client

class ClientBuilder {
 public:
  ClientBuilder region(std::string value) &&;
  ClientBuilder credentials(ulvax::Credentials value) &&;
  ClientBuilder endpoint(std::optional<std::string> value) &&;
  ClientBuilder agent_version(std::optional<std::string> value) &&;
  ClientBuilder proxy_uri(std::optional<std::string> value) &&;
  ClientBuilder http_read_timeout(std::chrono::milliseconds value) &&;
  ClientBuilder use_fips(bool value) &&;
  ClientBuilder enable_auth_policy(bool value) &&;

  // Fails with `Build`: "region is required", "credentials are required", or the HTTP client's
  // text for a rejected proxy. Logs "Velmora command client configured" at INFO.
  std::expected<Client, Error> build() &&;

 private:
  std::optional<std::string> region_;
  std::optional<ulvax::Credentials> credentials_;
  std::optional<std::string> endpoint_;
  std::optional<std::string> agent_version_;
  std::optional<std::string> proxy_uri_;
  std::chrono::milliseconds http_read_timeout_ = std::chrono::seconds(80);
  bool use_fips_ = false;
  bool enable_auth_policy_ = false;
};

inline constexpr std::string_view kSigningName = "velmora-commands";
inline constexpr std::string_view kSecureSigningName = "velmora-commands-secure";
inline constexpr std::string_view kTargetPrefix = "VelmoraCommandService_v20141006";
inline constexpr std::string_view kSecureTargetPrefix = "VelmoraCommandService";

class Client {
 public:
  static ClientBuilder builder() { return ClientBuilder{}; }

  const std::string& region() const { return region_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::optional<std::string>& agent_version() const { return agent_version_; }
  const std::string& signing_name() const { return signing_name_; }
  const std::string& target_prefix() const { return target_prefix_; }

  std::expected<types::PollHostCommandOutput, Error> poll_host_command(
      std::string_view host_identifier) const;
  std::expected<types::PutHostCommandAcknowledgementOutput, Error> put_host_command_acknowledgement(
      std::string_view host_command_identifier, std::optional<types::Envelope> diagnostics) const;
  std::expected<types::GetDeploymentSpecificationOutput, Error> get_deployment_specification(
      std::string_view deployment_execution_id, std::string_view host_identifier) const;
  std::expected<void, Error> put_host_command_complete(
      std::string_view host_command_identifier, types::CommandStatus status,
      std::optional<types::Envelope> diagnostics) const;
  std::expected<types::PostHostCommandUpdateOutput, Error> post_host_command_update(
      std::string_view host_command_identifier,
      std::optional<std::string> estimated_completion_time,
      std::optional<types::Envelope> diagnostics) const;

 private:
  friend class ClientBuilder;
  Client(std::string endpoint, std::string region, std::string signing_name,
         std::string target_prefix, std::optional<std::string> agent_version,
         std::shared_ptr<const Transport> transport, ulvax::Credentials credentials);

  // One exchange: returns the 2xx body, or the error of a failed exchange or non-2xx reply.
  std::expected<std::string, Error> send(std::string_view operation, std::string body) const;

  std::string endpoint_;
  std::string region_;
  std::string signing_name_;
  std::string target_prefix_;
  std::optional<std::string> agent_version_;
  std::shared_ptr<const Transport> transport_;
  ulvax::Credentials credentials_;
};

}  // namespace velmora::commands
