// Region and host identity of this host, from the environment or the instance metadata service.
//
// ULVAX_REGION and ULVAX_HOST_IDENTIFIER win when set and non-empty. Otherwise the instance
// identity document is read from the metadata service (token request first; the token-less
// request only when `disable_imds_v1` is false). The metadata base URL is
// ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT when set, else the platform's link-local address.
// Nothing here retries or logs; callers decide.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/agent_config.h"
#include "ulvax/http.h"

namespace velmora::config {

std::expected<std::string, ConfigError> resolve_region(bool disable_imds_v1);
std::expected<std::string, ConfigError> resolve_host_identifier(bool disable_imds_v1);
// (region, host identifier); the identity document is fetched at most once.
std::expected<std::pair<std::string, std::string>, ConfigError> resolve_region_and_host_identifier(
    bool disable_imds_v1);

// The metadata base URL without a trailing slash.
std::string imds_base_url();

// The metadata helpers: a failure of any kind gives nothing.
std::optional<std::string> imds_v2_get(const ulvax::HttpClient& client, const std::string& url);
std::optional<std::string> imds_v1_get(const ulvax::HttpClient& client, const std::string& url);
std::optional<std::string> imds_get_identity_doc(const ulvax::HttpClient& client,
                                                 bool disable_imds_v1);
std::string imds_partition(const ulvax::HttpClient& client, bool disable_imds_v1);  // "ulvax"
std::optional<std::string> parse_region_from_identity_doc(std::string_view document);
std::optional<std::string> parse_host_identifier_from_identity_doc(std::string_view document,
                                                                   std::string_view partition);

}  // namespace velmora::config
