// Instance-profile credentials from the instance metadata service.
//
// One fetch is three requests: a session token (PUT "/latest/api/token"), the role name
// ("/latest/meta-data/iam/security-credentials/") and the role's credentials document
// ("/latest/meta-data/iam/security-credentials/{role}": "AccessKeyId", "SecretAccessKey", "Token",
// "Expiration"). Nothing is cached: every `provide_credentials` fetches anew. Error texts never
// carry any part of the credentials document.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "system/env_ops.h"
#include "ulvax/credentials.h"

namespace ulvax {

inline constexpr std::string_view kDefaultImdsEndpoint = "http://169.254.169.254";
inline constexpr std::string_view kImdsEndpointVariable = "ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT";
inline constexpr std::string_view kImdsTokenHeader = "X-ulvax-nimbrel-metadata-token";
inline constexpr std::string_view kImdsTokenTtlHeader =
    "X-ulvax-nimbrel-metadata-token-ttl-seconds";

// The largest metadata reply read. Its documents are a few hundred bytes; a larger reply fails the
// request ("response body larger than 65536 bytes").
inline constexpr std::size_t kMaxImdsReplyBytes = 64 * 1024;

struct ImdsSettings {
  std::string endpoint = std::string(kDefaultImdsEndpoint);  // base URL, no trailing path
  std::chrono::milliseconds timeout{5000};                   // each request as a whole
  std::chrono::milliseconds connect_timeout{1000};
};

// The default settings, with the endpoint taken from ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT when
// that is set and not blank.
ImdsSettings default_imds_settings(const velmora::system::EnvOps& env = process_env());

// Provider name "InstanceMetadata". Failures are `ProviderError`s.
class ImdsCredentialsProvider final : public CredentialsProvider {
 public:
  explicit ImdsCredentialsProvider(ImdsSettings settings = default_imds_settings());
  std::expected<Credentials, CredentialsError> provide_credentials() override;

 private:
  ImdsSettings settings_;
};

// "2026-03-20T14:05:09Z", with optional fractional seconds and a "+hh:mm"/"-hh:mm" offset.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace ulvax
