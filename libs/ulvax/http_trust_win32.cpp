#include "ulvax/http_trust.h"

namespace ulvax {

// The Windows build carries no CA bundle: the certificate store is what Windows trusts.
void apply_platform_trust(CURL* handle, bool configured_ca) {
  if (!configured_ca)
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace ulvax
