// The TLS reachability check the worker runs against the commands-service endpoint before it
// starts polling: a host whose trust store or proxy cannot reach the service fails early with a
// clear text instead of failing every poll.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ulvax_clients {

// Sends one GET to `endpoint` (10-second overall limit, through `proxy_uri` when given). Only a
// failure to connect (TLS handshake and certificate failures included) or the time limit fails,
// with "TLS connection to {endpoint} failed: {error}"; any reply, whatever its status, passes.
// A proxy URI that cannot be parsed fails with "invalid proxy URI: {}".
std::expected<void, std::string> verify_tls_connection(const std::string& endpoint,
                                                       const std::optional<std::string>& proxy_uri);

// The PEM certificates found in `text`, re-encoded; empty when there are none.
std::string pem_certificates(std::string_view text);

// The certificates of the ".pem" files (extension in exactly that case) in `dir`, the value of
// ULVAX_SSL_CA_DIRECTORY; none when it is not a directory, cannot be listed or yields no
// certificate. Logs "Loaded CA cert from {}" (DEBUG) per file used; an entry whose type cannot be
// read, a file that is not a regular file or cannot be read, is skipped with a WARN line and the
// scan goes on.
std::optional<std::string> load_ca_directory(const std::string& dir);

// A file holding the platform's default roots followed by `extra_pem`, for clients that trust a
// few more authorities (ULVAX_SSL_CA_DIRECTORY). One file per distinct `extra_pem`, owner-only,
// removed when the process ends.
std::expected<std::filesystem::path, std::string> trust_bundle_with(const std::string& extra_pem);

}  // namespace velmora::ulvax_clients
