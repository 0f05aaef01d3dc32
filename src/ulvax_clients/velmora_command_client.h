// The agent's handle on the commands service.
//
// `VelmoraCommandClient` wraps the protocol client: it turns wire records into the agent's own
// (`HostCommand`, `DeploymentSpecification`, `AckStatus`), rebuilds the protocol client when its
// credentials come near their end, and retries throttled calls, at most six calls per operation.
// All clients of one worker share one `ThrottleGate`, so a throttle seen by any of them makes every
// caller wait. Any number of threads may use one client and one gate at once.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "logging/log.h"
#include "system/clock.h"
#include "ulvax_clients/credentials.h"
#include "velmora-commands/client.h"

namespace velmora::ulvax_clients {

inline constexpr std::string_view kAgentVersion = "2.1.0-9745926189";

struct HostCommand {
  std::string host_identifier;
  std::string host_command_identifier;
  std::string deployment_execution_id;
  std::string command_name;

  bool operator==(const HostCommand&) const = default;

  // The injected-command form: an object with exactly these four field names as keys, all
  // required, unknown keys ignored. The error is the reader's text ("missing field
  // `command_name`").
  static std::expected<HostCommand, std::string> from_json(std::string_view text);
};

struct DeploymentSpecification {
  std::string deployment_system;
  std::string format;
  std::string payload;

  bool operator==(const DeploymentSpecification&) const = default;
};

enum class AckStatus { Succeeded, Failed, InProgress };
std::string_view debug_name(AckStatus status);  // "Succeeded", "Failed", "InProgress"

class VelmoraClientError {
 public:
  enum class Kind { Service, FileCredentials, ImdsCredentials, Lock };

  static VelmoraClientError service(commands::Error cause);
  static VelmoraClientError file_credentials(const FileCredentialsError& cause);
  static VelmoraClientError imds_credentials(const imds::ImdsError& cause);
  static VelmoraClientError lock(std::string message);

  Kind kind() const { return kind_; }
  // "Velmora command service error: {}" / "Failed to load file credentials: {}" /
  // "IMDS credentials unavailable: {}" / "Internal lock error: {}"
  std::string text() const;
  // True only for a `Service` error of kind `Throttled`.
  bool is_throttle() const;
  // The protocol error of a `Service` error; null for the others.
  const commands::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

 private:
  VelmoraClientError(Kind kind, std::string message, std::optional<commands::Error> cause)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string message_;
  std::optional<commands::Error> cause_;
};

// Signing credentials for the commands client: an IAM user's keys (provider "velmora"), the
// session file read now, or the instance profile fetched now.
std::expected<ulvax::Credentials, VelmoraClientError> to_ulvax_credentials(
    const CredentialMode& mode);

// A circuit breaker shared by every caller of the service. Tripped by a throttled reply, it makes
// callers wait 1, 2, 4, 8, 16, then 30 seconds (plus up to a quarter more as jitter) and closes on
// the next success. A trip while it is open changes nothing, so threads throttled together do not
// lengthen the block twice. Sleeping happens outside its mutex.
class ThrottleGate {
 public:
  explicit ThrottleGate(system::Clock& clock = system::system_clock());

  bool is_throttled() const;
  void wait_if_throttled();
  void trip();
  void reset();

  std::chrono::milliseconds backoff() const;
  std::optional<std::chrono::steady_clock::time_point> blocked_until() const;

 private:
  system::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> blocked_until_;
  std::chrono::milliseconds backoff_{1000};
};

inline constexpr int kMaxThrottleRetries = 5;  // so at most six calls per operation

// Runs `attempt` until it succeeds, fails with anything but throttling, or has been throttled six
// times; between throttled attempts it trips the gate and waits for it. Logs a WARN line
// "Request throttled, tripping gate and retrying" with `attempt` (1 to 5) and `max` (5).
template <typename T>
std::expected<T, VelmoraClientError> retry_on_throttle(
    ThrottleGate& gate, const std::function<std::expected<T, VelmoraClientError>()>& attempt) {
  gate.wait_if_throttled();
  for (int n = 0;; ++n) {
    std::expected<T, VelmoraClientError> result = attempt();
    if (result) {
      gate.reset();
      return result;
    }
    if (!result.error().is_throttle() || n == kMaxThrottleRetries)
      return result;
    logging::warn("Request throttled, tripping gate and retrying",
                  {{"attempt", n + 1}, {"max", kMaxThrottleRetries}});
    gate.trip();
    gate.wait_if_throttled();
  }
}

// The three operations the command processor needs from the commands service.
class CommandServiceClient {
 public:
  virtual ~CommandServiceClient() = default;
  virtual std::expected<DeploymentSpecification, VelmoraClientError> get_deployment_specification(
      const std::string& deployment_execution_id, const std::string& host_identifier) = 0;
  virtual std::expected<AckStatus, VelmoraClientError> put_host_command_acknowledgement(
      const std::string& host_command_identifier, const std::string& diagnostics) = 0;
  // `status` "Pending", "InProgress" and "Succeeded" are sent as they are, anything else as
  // "Failed".
  virtual std::expected<void, VelmoraClientError> put_host_command_complete(
      const std::string& host_command_identifier, const std::string& status,
      const std::string& diagnostics) = 0;
};

class VelmoraCommandClient final : public CommandServiceClient {
 public:
  // Fails when the first signing credentials cannot be obtained or the protocol client cannot be
  // built. `credentials.region` is the region the client talks to.
  static std::expected<std::shared_ptr<VelmoraCommandClient>, VelmoraClientError>
  with_throttle_gate(Credentials credentials, bool use_fips, bool enable_auth_policy,
                     std::optional<std::string> endpoint,
                     std::chrono::milliseconds http_read_timeout,
                     std::optional<std::string> proxy_uri, std::shared_ptr<ThrottleGate> gate,
                     system::Clock& clock = system::system_clock());
  // The same with a gate of its own.
  static std::expected<std::shared_ptr<VelmoraCommandClient>, VelmoraClientError> create(
      Credentials credentials, bool use_fips, bool enable_auth_policy,
      std::optional<std::string> endpoint, std::chrono::milliseconds http_read_timeout,
      std::optional<std::string> proxy_uri, system::Clock& clock = system::system_clock());

  const Credentials& credentials() const { return credentials_; }
  std::string region() const;
  // The agent-version header the client sends.
  std::optional<std::string> agent_version() const;
  const std::shared_ptr<ThrottleGate>& throttle_gate() const { return throttle_gate_; }

  std::expected<std::optional<HostCommand>, VelmoraClientError> poll_host_command(
      const std::string& host_identifier);
  std::expected<DeploymentSpecification, VelmoraClientError> get_deployment_specification(
      const std::string& deployment_execution_id, const std::string& host_identifier) override;
  std::expected<AckStatus, VelmoraClientError> put_host_command_acknowledgement(
      const std::string& host_command_identifier, const std::string& diagnostics) override;
  std::expected<void, VelmoraClientError> put_host_command_complete(
      const std::string& host_command_identifier, const std::string& status,
      const std::string& diagnostics) override;

  // Rebuilds the protocol client when its credentials are within 300 seconds of going stale.
  // Run before every attempt of every operation.
  std::expected<void, VelmoraClientError> refresh_if_needed();

  // Runs one protocol operation under the read lock, refreshing first; retried on throttling.
  // An exception from `op` fails this call only (as a `Service` error of kind `Network` with the
  // exception's text); the client stays usable.
  template <typename T>
  std::expected<T, VelmoraClientError> call(
      const std::function<std::expected<T, commands::Error>(const commands::Client&)>& op);

 private:
  struct RefreshableInner {
    commands::Client client;
    std::optional<std::chrono::steady_clock::time_point> credential_expiry;
  };
  struct Settings {
    bool use_fips;
    bool enable_auth_policy;
    std::optional<std::string> endpoint;
    std::chrono::milliseconds http_read_timeout;
    std::optional<std::string> proxy_uri;
  };

  VelmoraCommandClient(Credentials credentials, Settings settings,
                       std::shared_ptr<ThrottleGate> gate, system::Clock& clock,
                       RefreshableInner inner);
  static std::expected<RefreshableInner, VelmoraClientError> make_inner(
      const Credentials& credentials, const Settings& settings, const system::Clock& clock);

  Credentials credentials_;
  Settings settings_;
  std::shared_ptr<ThrottleGate> throttle_gate_;
  system::Clock& clock_;
  // Swapping the client under the write lock cannot fail, so no thread ever leaves the lock
  // abandoned and no `Lock` error arises from it.
  mutable std::shared_mutex inner_mu_;
  RefreshableInner inner_;
};

template <typename T>
std::expected<T, VelmoraClientError> VelmoraCommandClient::call(
    const std::function<std::expected<T, commands::Error>(const commands::Client&)>& op) {
  return retry_on_throttle<T>(
      *throttle_gate_, [this, &op]() -> std::expected<T, VelmoraClientError> {
        if (auto refreshed = refresh_if_needed(); !refreshed) {
          return std::unexpected(std::move(refreshed.error()));
        }
        std::shared_lock lock(inner_mu_);
        try {
          auto result = op(inner_.client);
          if (!result)
            return std::unexpected(VelmoraClientError::service(std::move(result.error())));
          if constexpr (std::is_void_v<T>) {
            return {};
          } else {
            return std::move(*result);
          }
        } catch (const std::exception& e) {
          // The client was only read: one failed call leaves it as good as before.
          logging::error("Velmora command client call failed", {{"error", e.what()}});
          return std::unexpected(
              VelmoraClientError::service(commands::Error(commands::ErrorKind::Network, e.what())));
        }
      });
}

}  // namespace velmora::ulvax_clients
