/*
 * Talks to the command service on behalf of the agent, keeping its credentials fresh and backing
 * off when throttled. `make_inner` pairs a service client with the time its credentials go stale,
 * and `refresh_if_needed` swaps in a new pair under a reader-writer lock as that time nears. The
 * service operations pass a lambda to `call` and translate the wire reply into the agent's own
 * types. `ThrottleGate` holds a deadline and a growing backoff under its own mutex, and can be
 * shared by several clients.
 */
#include "ulvax_clients/velmora_command_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "system/random.h"

namespace velmora::ulvax_clients {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Credentials this close to going stale are replaced before the next call.
constexpr seconds kRefreshMargin{300};
// Successive trips without a reset block for 1, 2, 4, 8 and 16 seconds, then for 30 seconds each
// time.
constexpr milliseconds kInitialBackoff{1000};
constexpr milliseconds kMaxBackoff{30000};

// The text is only labelled as JSON and isn't checked here, so callers must pass valid JSON.
commands::types::Envelope json_envelope(const std::string& diagnostics) {
  return {"JSON", diagnostics};
}

}  // namespace

std::expected<HostCommand, std::string> HostCommand::from_json(std::string_view text) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value and has
  // to be tested before use.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded())
    return std::unexpected("invalid JSON");
  if (!json.is_object())
    return std::unexpected("invalid type: expected struct HostCommand");
  HostCommand command;
  // All four fields are required and the first one that fails is reported, in this order. Other
  // fields in the object are ignored.
  for (auto [key, target] : {std::pair{"host_identifier", &command.host_identifier},
                             std::pair{"host_command_identifier", &command.host_command_identifier},
                             std::pair{"deployment_execution_id", &command.deployment_execution_id},
                             std::pair{"command_name", &command.command_name}}) {
    const auto it = json.find(key);
    if (it == json.end())
      return std::unexpected(fmt::format("missing field `{}`", key));
    // A null value is present but of the wrong type, so it gives "invalid type: null, expected a
    // string" rather than a missing field.
    if (!it->is_string()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a string", it->type_name()));
    }
    *target = it->get<std::string>();
  }
  return command;
}

std::string_view debug_name(AckStatus status) {
  switch (status) {
    case AckStatus::Succeeded:
      return "Succeeded";
    case AckStatus::Failed:
      return "Failed";
    case AckStatus::InProgress:
      return "InProgress";
  }
  return "InProgress";
}

VelmoraClientError VelmoraClientError::service(commands::Error cause) {
  // The text must be taken before `cause` is moved into the result on the next line.
  std::string text = cause.text();
  return {Kind::Service, std::move(text), std::move(cause)};
}
VelmoraClientError VelmoraClientError::file_credentials(const FileCredentialsError& cause) {
  return {Kind::FileCredentials, cause.text(), std::nullopt};
}
VelmoraClientError VelmoraClientError::imds_credentials(const imds::ImdsError& cause) {
  // Takes the bare message, because `text()` below adds the same "IMDS credentials unavailable"
  // prefix that `ImdsError::text` does, and it would otherwise appear twice.
  return {Kind::ImdsCredentials, cause.message(), std::nullopt};
}
VelmoraClientError VelmoraClientError::lock(std::string message) {
  return {Kind::Lock, std::move(message), std::nullopt};
}

std::string VelmoraClientError::text() const {
  switch (kind_) {
    case Kind::Service:
      return fmt::format("Velmora command service error: {}", message_);
    case Kind::FileCredentials:
      return fmt::format("Failed to load file credentials: {}", message_);
    case Kind::ImdsCredentials:
      return fmt::format("IMDS credentials unavailable: {}", message_);
    case Kind::Lock:
      return fmt::format("Internal lock error: {}", message_);
  }
  return message_;
}

bool VelmoraClientError::is_throttle() const {
  // Only `service()` stores a cause, so credential and lock errors never count as throttling.
  return kind_ == Kind::Service && cause_ && cause_->kind() == commands::ErrorKind::Throttled;
}

std::expected<ulvax::Credentials, VelmoraClientError> to_ulvax_credentials(
    const CredentialMode& mode) {
  // Fixed keys are copied without any I/O and carry neither token nor expiry, so this branch can't
  // fail.
  if (const auto* user = std::get_if<CredentialMode::IamUser>(&mode.value)) {
    return ulvax::Credentials{user->access_key_id, user->secret_access_key, std::nullopt,
                              std::nullopt, "velmora"};
  }
  if (const auto* session = std::get_if<CredentialMode::IamSession>(&mode.value)) {
    // The file is read anew on each call, which is how a refresh picks up keys that were rotated
    // in the meantime.
    auto creds = load_credentials_from_file(session->credentials_file);
    if (!creds)
      return std::unexpected(VelmoraClientError::file_credentials(creds.error()));
    return std::move(*creds);
  }
  auto creds = imds::fetch_credentials();
  if (!creds)
    return std::unexpected(VelmoraClientError::imds_credentials(creds.error()));
  logging::info("Loaded credentials from IMDS instance profile");
  return std::move(*creds);
}

// ---- ThrottleGate ------------------------------------------------------------------------

ThrottleGate::ThrottleGate(system::Clock& clock) : clock_(clock) {}

bool ThrottleGate::is_throttled() const {
  std::lock_guard lock(mu_);
  // A deadline that has passed stays stored but no longer blocks. Calls may go out again, yet the
  // backoff stays raised until `reset`.
  return blocked_until_ && *blocked_until_ > clock_.now();
}

void ThrottleGate::wait_if_throttled() {
  std::optional<std::chrono::steady_clock::time_point> until;
  {
    // Copies the deadline and lets go of the mutex, so that a sleeping caller doesn't keep others
    // from tripping, resetting or querying the gate.
    std::lock_guard lock(mu_);
    until = blocked_until_;
  }
  const auto now = clock_.now();
  if (!until || *until <= now)
    return;
  // Rounded up so that the sleep doesn't end before the deadline: 1000.2 ms left becomes 1001 ms.
  const milliseconds remaining = std::chrono::ceil<milliseconds>(*until - now);
  // Up to about a quarter more is added so that callers held by the same deadline don't all return
  // together. With 1000 ms left, the draw is `below(250)`. Under 4 ms the quarter is 0 and the
  // draw is skipped.
  const std::int64_t quarter = remaining.count() / 4;
  const milliseconds jitter{quarter >= 1 ? static_cast<std::int64_t>(system::os_random().below(
                                               static_cast<std::uint64_t>(quarter)))
                                         : 0};
  const milliseconds wait = remaining + jitter;
  logging::debug("Waiting for throttle gate to open", {{"wait_ms", wait.count()}});
  // Sleeps once and doesn't look at the gate again, so a trip during the sleep doesn't prolong
  // this wait.
  clock_.sleep_for(wait);
}

void ThrottleGate::trip() {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  // While the gate is blocked, further trips are ignored. Several calls throttled at about the
  // same time thus count as one and neither extend the deadline nor double the backoff again.
  if (blocked_until_ && *blocked_until_ > now)
    return;
  blocked_until_ = now + backoff_;
  logging::warn("Throttle gate tripped, backing off", {{"backoff_ms", backoff_.count()}});
  // Doubled only after use, so the new value applies to the next trip. The cap turns 16 seconds
  // into 30, not 32.
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
}

void ThrottleGate::reset() {
  std::lock_guard lock(mu_);
  if (!blocked_until_)
    return;
  logging::debug("Throttle gate reset (half-open \u2192 closed)");
  // Opens the gate even if the deadline is still ahead, and the next trip starts again from one
  // second.
  blocked_until_.reset();
  backoff_ = kInitialBackoff;
}

milliseconds ThrottleGate::backoff() const {
  std::lock_guard lock(mu_);
  return backoff_;
}

std::optional<std::chrono::steady_clock::time_point> ThrottleGate::blocked_until() const {
  std::lock_guard lock(mu_);
  return blocked_until_;
}

// ---- VelmoraCommandClient ----------------------------------------------------------------

VelmoraCommandClient::VelmoraCommandClient(Credentials credentials, Settings settings,
                                           std::shared_ptr<ThrottleGate> gate, system::Clock& clock,
                                           RefreshableInner inner)
    : credentials_(std::move(credentials)),
      settings_(std::move(settings)),
      throttle_gate_(std::move(gate)),
      clock_(clock),
      inner_(std::move(inner)) {}

// Used for both the first client and each refresh, so the two can't differ in settings. It touches
// no member state, so it can run without a lock, but it may block on a file or the metadata
// service.
std::expected<VelmoraCommandClient::RefreshableInner, VelmoraClientError>
VelmoraCommandClient::make_inner(const Credentials& credentials, const Settings& settings,
                                 const system::Clock& clock) {
  auto signing = to_ulvax_credentials(credentials.mode);
  if (!signing)
    return std::unexpected(std::move(signing.error()));
  // Must come before the builder, which moves the signing credentials away, expiry included.
  const auto expiry = to_monotonic(signing->expiry, clock);
  auto client = commands::Client::builder()
                    .region(credentials.region)
                    .credentials(std::move(*signing))
                    .use_fips(settings.use_fips)
                    .enable_auth_policy(settings.enable_auth_policy)
                    .endpoint(settings.endpoint)
                    .http_read_timeout(settings.http_read_timeout)
                    .proxy_uri(settings.proxy_uri)
                    .agent_version(std::string(kAgentVersion))
                    .build();
  if (!client)
    return std::unexpected(VelmoraClientError::service(std::move(client.error())));
  // The stored time is when to treat the credentials as stale, which may differ from their real
  // expiry. It is empty for an IAM user, whose client is therefore never refreshed.
  return RefreshableInner{std::move(*client),
                          credential_expiry_for_mode(credentials.mode, expiry, clock)};
}

std::expected<std::shared_ptr<VelmoraCommandClient>, VelmoraClientError>
VelmoraCommandClient::with_throttle_gate(Credentials credentials, bool use_fips,
                                         bool enable_auth_policy,
                                         std::optional<std::string> endpoint,
                                         milliseconds http_read_timeout,
                                         std::optional<std::string> proxy_uri,
                                         std::shared_ptr<ThrottleGate> gate, system::Clock& clock) {
  Settings settings{use_fips, enable_auth_policy, std::move(endpoint), http_read_timeout,
                    std::move(proxy_uri)};
  // Credentials are loaded and the client built before any object exists, so a failure here leaves
  // nothing half made. `credentials` and `settings` are moved only afterwards, since this call
  // still reads them.
  auto inner = make_inner(credentials, settings, clock);
  if (!inner)
    return std::unexpected(std::move(inner.error()));
  return std::shared_ptr<VelmoraCommandClient>(new VelmoraCommandClient(
      std::move(credentials), std::move(settings), std::move(gate), clock, std::move(*inner)));
}

std::expected<std::shared_ptr<VelmoraCommandClient>, VelmoraClientError>
VelmoraCommandClient::create(Credentials credentials, bool use_fips, bool enable_auth_policy,
                             std::optional<std::string> endpoint, milliseconds http_read_timeout,
                             std::optional<std::string> proxy_uri, system::Clock& clock) {
  // Gives the client a gate of its own. Clients that should back off together must be made through
  // `with_throttle_gate` with the same gate.
  return with_throttle_gate(std::move(credentials), use_fips, enable_auth_policy,
                            std::move(endpoint), http_read_timeout, std::move(proxy_uri),
                            std::make_shared<ThrottleGate>(clock), clock);
}

std::string VelmoraCommandClient::region() const {
  // The lock is needed even for this short read, as a refresh may replace the inner client at any
  // time. The value is returned as a copy that outlives the lock.
  std::shared_lock lock(inner_mu_);
  return inner_.client.region();
}

std::optional<std::string> VelmoraCommandClient::agent_version() const {
  std::shared_lock lock(inner_mu_);
  return inner_.client.agent_version();
}

std::expected<void, VelmoraClientError> VelmoraCommandClient::refresh_if_needed() {
  // Must be called with `inner_mu_` held, shared or exclusive. Credentials that go stale 1800
  // seconds after loading stop being fresh enough after 1500 seconds.
  auto fresh_enough = [this] {
    return !inner_.credential_expiry || *inner_.credential_expiry > clock_.now() + kRefreshMargin;
  };
  {
    std::shared_lock lock(inner_mu_);
    if (fresh_enough())
      return {};
  }
  logging::info("Refreshing credentials (near expiry)", {{"mode", credentials_.mode.name()}});
  // Runs without the lock, so other threads go on using the old client during a slow fetch.
  // Several threads may fetch at once, which is why freshness is checked again before the swap.
  auto fresh = make_inner(credentials_, settings_, clock_);
  if (fresh) {
    static_assert(std::is_nothrow_move_assignable_v<RefreshableInner>,
                  "the swap under the write lock must not be able to fail half-way");
    std::unique_lock lock(inner_mu_);
    // Another thread may have refreshed while this one fetched; its client is as good.
    if (!fresh_enough())
      inner_ = std::move(*fresh);
    return {};
  }
  std::shared_lock lock(inner_mu_);
  // Looks at the real deadline without the margin, and at the current inner client, which another
  // thread may have renewed by now. With 200 seconds left, the failure is only logged and the call
  // goes on. Once the time is up, the error is returned.
  if (inner_.credential_expiry && *inner_.credential_expiry > clock_.now()) {
    logging::warn("Credential refresh failed, using existing credentials",
                  {{"error", fresh.error().text()}});
    return {};
  }
  return std::unexpected(std::move(fresh.error()));
}

std::expected<std::optional<HostCommand>, VelmoraClientError>
VelmoraCommandClient::poll_host_command(const std::string& host_identifier) {
  auto reply = call<commands::types::PollHostCommandOutput>(
      [&](const commands::Client& c) { return c.poll_host_command(host_identifier); });
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  // No waiting command is a success holding an empty optional, which callers must tell apart from
  // an error.
  if (!reply->host_command)
    return std::nullopt;
  auto& wire = *reply->host_command;
  return HostCommand{std::move(wire.host_identifier), std::move(wire.host_command_identifier),
                     std::move(wire.deployment_execution_id), std::move(wire.command_name)};
}

std::expected<DeploymentSpecification, VelmoraClientError>
VelmoraCommandClient::get_deployment_specification(const std::string& deployment_execution_id,
                                                   const std::string& host_identifier) {
  auto reply =
      call<commands::types::GetDeploymentSpecificationOutput>([&](const commands::Client& c) {
        // Both arguments are strings, so the compiler wouldn't notice if they were swapped.
        return c.get_deployment_specification(deployment_execution_id, host_identifier);
      });
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  DeploymentSpecification spec;
  // An absent system name becomes an empty string, so callers can't tell the two apart.
  spec.deployment_system = reply->deployment_system.value_or("");
  // Without an envelope, the format and payload keep their default values and the call still
  // succeeds, so callers have to check them before use.
  if (reply->deployment_specification && reply->deployment_specification->generic_envelope) {
    spec.format = std::move(reply->deployment_specification->generic_envelope->format);
    spec.payload = std::move(reply->deployment_specification->generic_envelope->payload);
  }
  return spec;
}

std::expected<AckStatus, VelmoraClientError> VelmoraCommandClient::put_host_command_acknowledgement(
    const std::string& host_command_identifier, const std::string& diagnostics) {
  auto reply =
      call<commands::types::PutHostCommandAcknowledgementOutput>([&](const commands::Client& c) {
        return c.put_host_command_acknowledgement(host_command_identifier,
                                                  json_envelope(diagnostics));
      });
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  if (reply->command_status == "Succeeded")
    return AckStatus::Succeeded;
  if (reply->command_status == "Failed")
    return AckStatus::Failed;
  // Any other status, such as "Pending" or one unknown to this agent, is taken as still in
  // progress rather than as an error.
  return AckStatus::InProgress;
}

std::expected<void, VelmoraClientError> VelmoraCommandClient::put_host_command_complete(
    const std::string& host_command_identifier, const std::string& status,
    const std::string& diagnostics) {
  using commands::types::CommandStatus;
  // The starting value is also the answer for unknown text. The comparisons are exact, so
  // "succeeded" in lower case is reported as `Failed`.
  CommandStatus wire_status = CommandStatus::Failed;
  if (status == "Pending")
    wire_status = CommandStatus::Pending;
  if (status == "InProgress")
    wire_status = CommandStatus::InProgress;
  if (status == "Succeeded")
    wire_status = CommandStatus::Succeeded;
  return call<void>([&](const commands::Client& c) {
    return c.put_host_command_complete(host_command_identifier, wire_status,
                                       json_envelope(diagnostics));
  });
}

}  // namespace velmora::ulvax_clients
