// The Ulvax version-4 request signature.
//
// HMAC-SHA256 over a canonical form of the request, with a key derived from the secret, the date,
// the region and the service. The signer adds "x-qzt-date", "x-qzt-content-sha256" (always),
// "x-qzt-security-token" (when the credentials carry a session token) and "authorization"; every
// header present when signing, plus "host", is covered by the signature. A request that changes
// after signing (method, path, query, a signed header or the body) no longer verifies.
//
//   auto added = sigv4::sign({"POST", url, headers, sigv4::sha256_hex(body)},
//                            {region, "velmora-commands", credentials, now});
//   for (auto& [name, value] : *added) headers.emplace_back(name, value);
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvax/credentials.h"

namespace ulvax::sigv4 {

inline constexpr std::string_view kAlgorithm = "ULVAX4-HMAC-SHA256";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SignableRequest {
  std::string_view method;
  // Absolute URL; its path and query are taken as already percent-encoded, as sent on the wire.
  std::string_view url;
  // Headers to cover besides "host"; names in any case. A "host" header here replaces the one
  // derived from the URL.
  const Headers& headers;
  // Lower-case hex SHA-256 of the body (`sha256_hex`), sent as "x-qzt-content-sha256".
  std::string_view body_sha256_hex;
};

struct SigningParams {
  std::string_view region;
  std::string_view service;
  const Credentials& credentials;
  std::chrono::system_clock::time_point time;
};

class SigningError {
 public:
  explicit SigningError(std::string message) : message_(std::move(message)) {}
  const std::string& text() const { return message_; }

 private:
  std::string message_;
};

// The headers to add to the request, in this order: "x-qzt-date", "x-qzt-content-sha256",
// "x-qzt-security-token" (with a token), "authorization". Fails on a URL without scheme and host,
// empty credentials, region or service, or a header value with control characters.
std::expected<Headers, SigningError> sign(const SignableRequest& request,
                                          const SigningParams& params);

std::string sha256_hex(std::string_view data);

// The pieces of the signature, exposed for tests and for the wire log's redaction.
std::string canonical_uri(std::string_view encoded_path);
std::string canonical_query(std::string_view encoded_query);
std::string uri_encode(std::string_view raw);  // RFC 3986 unreserved kept, the rest as %XX
std::string percent_decode(std::string_view encoded);

}  // namespace ulvax::sigv4
