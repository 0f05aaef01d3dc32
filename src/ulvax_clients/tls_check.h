// The TLS reachability check the worker runs against the commands-service endpoint before it
// starts polling: a host whose trust store or proxy cannot reach the service fails early with a
// clear text instead of failing every poll.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace velmora::ulvax_clients {

// Sends one GET to `endpoint` (10-second overall limit, through `proxy_uri` when given). Only a
// failure to connect (TLS handshake and certificate failures included) or the time limit fails,
// with "TLS connection to {endpoint} failed: {error}"; any reply, whatever its status, passes.
// A proxy URI that cannot be parsed fails with "invalid proxy URI: {}".
std::expected<void, std::string> verify_tls_connection(const std::string& endpoint,
                                                       const std::optional<std::string>& proxy_uri);

}  // namespace velmora::ulvax_clients
