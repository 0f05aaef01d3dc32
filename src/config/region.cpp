/*
 * Finds the region and the host identifier, taking each from its environment variable when that is
 * usable and otherwise from the instance metadata service. The resolve functions build a client,
 * fetch the identity document through it and hand the text to the parse functions, which make no
 * requests themselves. A metadata read tries the token-based v2 exchange first and plain v1 only
 * when that fails and v1 is not disabled. Failures travel as empty optionals and become a
 * ConfigError only in the resolve functions. Nothing is cached here, so every resolve call reads
 * the environment again.
 */
#include "config/region.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/text.h"
#include "system/env_ops.h"
#include "system/text.h"
#include "ulvax/imds_credentials.h"
#include "ulvax/json_limits.h"

namespace velmora::config {
namespace {

constexpr std::string_view kDefaultMetadataBase = "http://169.254.169.254";
constexpr std::string_view kTokenPath = "/latest/api/token";
constexpr std::string_view kIdentityDocumentPath = "/latest/dynamic/instance-identity/document";
constexpr std::string_view kPartitionPath = "/latest/meta-data/services/partition";
constexpr std::string_view kDefaultPartition = "ulvax";

// Unset, empty and non-UTF-8 values all count as absent, so the caller moves on to its next
// source. The value is not trimmed, unlike the strings read from the identity document.
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !system::is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

ulvax::HttpClient metadata_client() {
  ulvax::HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  // Far above any real identity document; a larger reply fails the call instead of filling memory.
  options.max_body_bytes = ulvax::kMaxImdsReplyBytes;
  return ulvax::HttpClient(std::move(options));
}

// Folds transport errors, statuses outside 200 to 299 and non-UTF-8 bodies into one empty result.
// A 204 with no body still yields an engaged, empty string, so callers must check the content
// themselves.
std::optional<std::string> body_of_2xx(
    const std::expected<ulvax::HttpResponse, ulvax::HttpError>& reply) {
  if (!reply || reply->status < 200 || reply->status > 299 || !system::is_valid_utf8(reply->body)) {
    return std::nullopt;
  }
  return reply->body;
}

std::optional<std::string> string_member(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  // The type test must precede get_ref, which throws on a mismatch. An accountId sent as the
  // number 42 therefore counts as missing and is not converted.
  if (it == doc.end() || !it->is_string())
    return std::nullopt;
  return std::string(system::trim_whitespace(it->get_ref<const std::string&>()));
}

std::optional<nlohmann::json> parse_object(std::string_view document) {
  auto doc = ulvax::json::parse(document);
  if (!doc || !doc->is_object())
    return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::string imds_base_url() {
  std::string base = non_empty_env("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT")
                         .value_or(std::string(kDefaultMetadataBase));
  // The path constants start with a slash, so a base ending in "//" loses both to avoid a doubled
  // separator in the URL.
  while (base.ends_with('/'))
    base.pop_back();
  return base;
}

// Each call obtains its own token, so reading the document and then the partition makes two PUT
// requests. If the PUT fails, the GET is not sent.
std::optional<std::string> imds_v2_get(const ulvax::HttpClient& client, const std::string& url) {
  const auto token =
      body_of_2xx(client.send({.method = "PUT",
                               .url = imds_base_url() + std::string(kTokenPath),
                               .headers = {{"X-ulvax-nimbrel-metadata-token-ttl-seconds", "21600"}},
                               .body = {}}));
  if (!token)
    return std::nullopt;
  return body_of_2xx(client.send({.method = "GET",
                                  .url = url,
                                  .headers = {{"X-ulvax-nimbrel-metadata-token", *token}},
                                  .body = {}}));
}

std::optional<std::string> imds_v1_get(const ulvax::HttpClient& client, const std::string& url) {
  return body_of_2xx(client.send({.method = "GET", .url = url, .headers = {}, .body = {}}));
}

std::optional<std::string> imds_get_identity_doc(const ulvax::HttpClient& client,
                                                 bool disable_imds_v1) {
  const std::string url = imds_base_url() + std::string(kIdentityDocumentPath);
  // Fallback depends on the fetch alone: a 2xx v2 reply that later proves to be malformed JSON
  // does not lead to a v1 attempt.
  if (auto doc = imds_v2_get(client, url))
    return doc;
  if (disable_imds_v1)
    return std::nullopt;
  return imds_v1_get(client, url);
}

std::string imds_partition(const ulvax::HttpClient& client, bool disable_imds_v1) {
  const std::string url = imds_base_url() + std::string(kPartitionPath);
  // Treats a blank body like a failed request, so an empty v2 reply still lets v1 be tried before
  // the default applies.
  const auto non_blank = [](const std::optional<std::string>& body) -> std::optional<std::string> {
    if (!body)
      return std::nullopt;
    const std::string_view trimmed = system::trim_whitespace(*body);
    if (trimmed.empty())
      return std::nullopt;
    return std::string(trimmed);
  };
  if (auto partition = non_blank(imds_v2_get(client, url)))
    return *partition;
  if (!disable_imds_v1) {
    if (auto partition = non_blank(imds_v1_get(client, url)))
      return *partition;
  }
  return std::string(kDefaultPartition);
}

std::optional<std::string> parse_region_from_identity_doc(std::string_view document) {
  const auto doc = parse_object(document);
  if (!doc)
    return std::nullopt;
  return string_member(*doc, "region");
}

// With partition "ulvax", region "r1", account "42" and instance "i-7" the result is
// "qrn:ulvax:nimbrel:r1:42:instance/i-7". One missing member rejects the whole identifier.
std::optional<std::string> parse_host_identifier_from_identity_doc(std::string_view document,
                                                                   std::string_view partition) {
  const auto doc = parse_object(document);
  if (!doc)
    return std::nullopt;
  const auto region = string_member(*doc, "region");
  const auto account = string_member(*doc, "accountId");
  const auto instance = string_member(*doc, "instanceId");
  if (!region || !account || !instance)
    return std::nullopt;
  return fmt::format("qrn:{}:nimbrel:{}:{}:instance/{}", partition, *region, *account, *instance);
}

std::expected<std::string, ConfigError> resolve_region(bool disable_imds_v1) {
  if (auto region = non_empty_env("ULVAX_REGION"))
    return *region;
  const auto client = metadata_client();
  const auto doc = imds_get_identity_doc(client, disable_imds_v1);
  if (!doc)
    return std::unexpected(ConfigError::region_unavailable());
  auto region = parse_region_from_identity_doc(*doc);
  if (!region)
    return std::unexpected(ConfigError::region_unavailable());
  return *region;
}

std::expected<std::string, ConfigError> resolve_host_identifier(bool disable_imds_v1) {
  if (auto host = non_empty_env("ULVAX_HOST_IDENTIFIER"))
    return *host;
  const auto client = metadata_client();
  const auto doc = imds_get_identity_doc(client, disable_imds_v1);
  if (!doc)
    return std::unexpected(ConfigError::host_identifier_unavailable());
  // Asked for only once the document is there, since the partition alone cannot form an
  // identifier. This step cannot fail, as it ends in the default partition.
  const std::string partition = imds_partition(client, disable_imds_v1);
  auto host = parse_host_identifier_from_identity_doc(*doc, partition);
  if (!host)
    return std::unexpected(ConfigError::host_identifier_unavailable());
  return *host;
}

std::expected<std::pair<std::string, std::string>, ConfigError> resolve_region_and_host_identifier(
    bool disable_imds_v1) {
  auto region = non_empty_env("ULVAX_REGION");
  auto host = non_empty_env("ULVAX_HOST_IDENTIFIER");
  if (region && host)
    return std::pair{*region, *host};

  // One client and one document serve both values, where calling the two single resolvers could
  // fetch the document twice.
  const auto client = metadata_client();
  const auto doc = imds_get_identity_doc(client, disable_imds_v1);
  if (!doc) {
    // When both values are missing, the region error wins; the host error is reported only if the
    // environment already gave the region.
    return std::unexpected(region ? ConfigError::host_identifier_unavailable()
                                  : ConfigError::region_unavailable());
  }
  if (!region) {
    region = parse_region_from_identity_doc(*doc);
    if (!region)
      return std::unexpected(ConfigError::region_unavailable());
  }
  if (!host) {
    // The partition requests are spent only when the host identifier has to be built. It uses the
    // document's own region, even if ULVAX_REGION supplied a different one for the returned pair.
    host = parse_host_identifier_from_identity_doc(*doc, imds_partition(client, disable_imds_v1));
    if (!host)
      return std::unexpected(ConfigError::host_identifier_unavailable());
  }
  return std::pair{*region, *host};
}

}  // namespace velmora::config
