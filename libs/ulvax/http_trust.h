// Which certificate authorities a TLS connection trusts when no CA file or directory is
// configured: the system's own, as each platform's operators expect. Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

namespace ulvax {

// Adds the platform's trust to `handle`: for the server when `configured_ca` is false (a
// configured CA file or directory then replaces the system's, as on every platform), and for an
// HTTPS proxy always.
void apply_platform_trust(CURL* handle, bool configured_ca);

}  // namespace ulvax
