/*
 * Turns each call on the commands service into one signed POST. The builder checks its settings,
 * derives the endpoint, signing name and target prefix, and hands them to a Client together with
 * an HTTP transport. Every operation serializes its input to JSON and goes through send(), which
 * assembles the headers, signs, posts and sorts the outcome into a 2xx body or an Error. Four
 * operations then parse that body with decode(), while put_host_command_complete drops it.
 * Failures travel as std::expected values, and the first failing step ends the call.
 */
#include "velmora-commands/client.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "logging/log.h"
#include "ulvax/http.h"
#include "ulvax/sigv4.h"
#include "velmora-commands/endpoint.h"

namespace velmora::commands {

// The header only forward-declares this type. shared_ptr stores its deleter when the object is
// made in build(), so code that sees just the header can still copy and destroy a Client.
class Transport {
 public:
  explicit Transport(ulvax::HttpClientOptions options) : http(std::move(options)) {}
  ulvax::HttpClient http;
};

namespace {

constexpr std::string_view kContentType = "application/x-qzt-json-1.1";
// A proxy given without a scheme is an HTTP proxy.
std::expected<std::string, Error> normalise_proxy(std::string_view uri) {
  auto url = ulvax::proxy_url(uri);
  if (!url) {
    return std::unexpected(Error(ErrorKind::Build, fmt::format("invalid proxy URI: {}", uri)));
  }
  return std::move(*url);
}

// Rejects control characters except tab. The parameter is unsigned char because a signed char
// would make bytes from 128 up negative, and they would then fail the c < 32 test; as written they
// pass.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

// Only visible ASCII and tab go on the wire; any other value is sent empty.
bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value,
                             [](unsigned char c) { return (c >= 32 && c < 127) || c == '\t'; });
}

bool looks_like_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  return sep != std::string_view::npos && sep > 0 && sep + 3 < url.size() && url[sep + 3] != '/' &&
         url[sep + 3] != '?';
}

// Passes a failed exchange through with its kind intact, so Deserialization only ever means that a
// 2xx body arrived but could not be read as Output.
template <typename Output>
std::expected<Output, Error> decode(std::expected<std::string, Error> body) {
  if (!body)
    return std::unexpected(std::move(body.error()));
  auto out = types::from_json<Output>(*body);
  if (!out)
    return std::unexpected(Error(ErrorKind::Deserialization, std::move(out.error())));
  return std::move(*out);
}

}  // namespace

// The setters work only on an rvalue and move the whole builder into the result, which lets calls
// chain from builder(). A named builder must be moved and its result kept, since the source is
// left moved-from.
ClientBuilder ClientBuilder::region(std::string value) && {
  region_ = std::move(value);
  return std::move(*this);
}
ClientBuilder ClientBuilder::credentials(ulvax::Credentials value) && {
  credentials_ = std::move(value);
  return std::move(*this);
}
// Passing nullopt clears an earlier override, so build() derives the URL from the region again.
ClientBuilder ClientBuilder::endpoint(std::optional<std::string> value) && {
  endpoint_ = std::move(value);
  return std::move(*this);
}
ClientBuilder ClientBuilder::agent_version(std::optional<std::string> value) && {
  agent_version_ = std::move(value);
  return std::move(*this);
}
ClientBuilder ClientBuilder::proxy_uri(std::optional<std::string> value) && {
  proxy_uri_ = std::move(value);
  return std::move(*this);
}
ClientBuilder ClientBuilder::http_read_timeout(std::chrono::milliseconds value) && {
  http_read_timeout_ = value;
  return std::move(*this);
}
ClientBuilder ClientBuilder::use_fips(bool value) && {
  use_fips_ = value;
  return std::move(*this);
}
ClientBuilder ClientBuilder::enable_auth_policy(bool value) && {
  enable_auth_policy_ = value;
  return std::move(*this);
}

std::expected<Client, Error> ClientBuilder::build() && {
  if (!region_)
    return std::unexpected(Error(ErrorKind::Build, "region is required"));
  if (!credentials_)
    return std::unexpected(Error(ErrorKind::Build, "credentials are required"));
  // Must run before region_ is moved into the Client below. The result is not checked here: a
  // malformed override still builds and fails on the first send().
  std::string endpoint_url =
      commands::endpoint::resolve(*region_, endpoint_, use_fips_, enable_auth_policy_);

  ulvax::HttpClientOptions options;
  options.timeout = http_read_timeout_;
  options.max_body_bytes = kMaxReplyBytes;
  if (proxy_uri_) {
    auto proxy = normalise_proxy(*proxy_uri_);
    if (!proxy)
      return std::unexpected(std::move(proxy.error()));
    options.proxy = std::move(*proxy);
  }
  auto transport = std::make_shared<const Transport>(std::move(options));

  // The same flag picks the signing name, the target prefix and the "-secure" host label, so the
  // three agree. With an endpoint override the flag still decides the first two, though it no
  // longer affects the URL.
  std::string signing_name(enable_auth_policy_ ? kSecureSigningName : kSigningName);
  std::string target_prefix(enable_auth_policy_ ? kSecureTargetPrefix : kTargetPrefix);
  logging::info("Velmora command client configured", {{"endpoint", endpoint_url},
                                                      {"signing_name", signing_name},
                                                      {"target_prefix", target_prefix},
                                                      {"region", *region_},
                                                      {"use_fips", use_fips_},
                                                      {"enable_auth_policy", enable_auth_policy_}});
  return Client(std::move(endpoint_url), std::move(*region_), std::move(signing_name),
                std::move(target_prefix), std::move(agent_version_), std::move(transport),
                std::move(*credentials_));
}

Client::Client(std::string endpoint, std::string region, std::string signing_name,
               std::string target_prefix, std::optional<std::string> agent_version,
               std::shared_ptr<const Transport> transport, ulvax::Credentials credentials)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      signing_name_(std::move(signing_name)),
      target_prefix_(std::move(target_prefix)),
      agent_version_(std::move(agent_version)),
      transport_(std::move(transport)),
      credentials_(std::move(credentials)) {}

// The order matters: headers that need signing are collected first, the signature is computed over
// them and the body hash, and only then is the body moved into the request. The target header
// joins prefix and operation, as in "VelmoraCommandService.PollHostCommand" with the auth policy
// on.
std::expected<std::string, Error> Client::send(std::string_view operation, std::string body) const {
  // build_request
  ulvax::sigv4::Headers headers{{"content-type", std::string(kContentType)},
                                {"x-qzt-target", fmt::format("{}.{}", target_prefix_, operation)}};
  if (agent_version_) {
    if (!is_valid_header_value(*agent_version_)) {
      return std::unexpected(Error(ErrorKind::Build, "failed to parse header value"));
    }
    headers.emplace_back("x-qzt-velmora-agent-version", *agent_version_);
  }
  // Checked on each call, before signing, so a bad endpoint is reported as Network rather than as
  // a Signing error.
  if (!looks_like_url(endpoint_)) {
    return std::unexpected(
        Error(ErrorKind::Network, fmt::format("URL using bad/illegal format: {}", endpoint_)));
  }

  // sign_request
  auto added =
      ulvax::sigv4::sign({"POST", endpoint_, headers, ulvax::sigv4::sha256_hex(body)},
                         {region_, signing_name_, credentials_, std::chrono::system_clock::now()});
  if (!added)
    return std::unexpected(Error(ErrorKind::Signing, added.error().text()));
  // Appended only after sign() has returned, because the request passed to it refers to this same
  // vector.
  headers.insert(headers.end(), std::make_move_iterator(added->begin()),
                 std::make_move_iterator(added->end()));

  // The body can be moved now that its hash has been taken; these must be the same bytes that were
  // hashed.
  ulvax::HttpRequest request{"POST", endpoint_, {}, std::move(body)};
  for (auto& [name, value] : headers) {
    // The conditional tests the value before moving it, so the check never sees a moved-from
    // string.
    request.headers.emplace_back(std::move(name),
                                 is_visible_ascii(value) ? std::move(value) : std::string());
  }
  auto reply = transport_->http.send(request);
  if (!reply)
    return std::unexpected(Error(ErrorKind::Network, reply.error().text()));
  // Anything outside 200 to 299 is an error, including a 3xx that comes back as the reply; its
  // body is used to classify the failure.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(Error::from_response(static_cast<int>(reply->status), reply->body));
  }
  return std::move(reply->body);
}

std::expected<types::PollHostCommandOutput, Error> Client::poll_host_command(
    std::string_view host_identifier) const {
  return decode<types::PollHostCommandOutput>(
      send("PollHostCommand",
           types::to_json(types::PollHostCommandInput{std::string(host_identifier)})));
}

std::expected<types::PutHostCommandAcknowledgementOutput, Error>
Client::put_host_command_acknowledgement(std::string_view host_command_identifier,
                                         std::optional<types::Envelope> diagnostics) const {
  return decode<types::PutHostCommandAcknowledgementOutput>(
      send("PutHostCommandAcknowledgement",
           types::to_json(types::PutHostCommandAcknowledgementInput{
               std::string(host_command_identifier), std::move(diagnostics)})));
}

std::expected<types::GetDeploymentSpecificationOutput, Error> Client::get_deployment_specification(
    std::string_view deployment_execution_id, std::string_view host_identifier) const {
  return decode<types::GetDeploymentSpecificationOutput>(
      send("GetDeploymentSpecification",
           types::to_json(types::GetDeploymentSpecificationInput{
               std::string(deployment_execution_id), std::string(host_identifier)})));
}

std::expected<void, Error> Client::put_host_command_complete(
    std::string_view host_command_identifier, types::CommandStatus status,
    std::optional<types::Envelope> diagnostics) const {
  // Success depends on the status alone: the reply body is never parsed, so an empty or unexpected
  // 2xx body cannot fail this call.
  auto body = send("PutHostCommandComplete",
                   types::to_json(types::PutHostCommandCompleteInput{
                       std::string(host_command_identifier), status, std::move(diagnostics)}));
  if (!body)
    return std::unexpected(std::move(body.error()));
  return {};
}

std::expected<types::PostHostCommandUpdateOutput, Error> Client::post_host_command_update(
    std::string_view host_command_identifier, std::optional<std::string> estimated_completion_time,
    std::optional<types::Envelope> diagnostics) const {
  return decode<types::PostHostCommandUpdateOutput>(send(
      "PostHostCommandUpdate", types::to_json(types::PostHostCommandUpdateInput{
                                   std::string(host_command_identifier),
                                   std::move(estimated_completion_time), std::move(diagnostics)})));
}

}  // namespace velmora::commands
