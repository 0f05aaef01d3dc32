/*
 * Checks two failures of verify_tls_connection, a refused connection and an unusable proxy string,
 * by the prefix of the returned error.
 */
#include "ulvax_clients/tls_check.h"

#include <gtest/gtest.h>

namespace velmora::ulvax_clients {
namespace {

TEST(VerifyTlsConnection, RefusedConnectionNamesTheEndpoint) {
  const auto r = verify_tls_connection("https://127.0.0.1:9/", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TLS connection to https://127.0.0.1:9/ failed: "))
      << r.error();
}

TEST(VerifyTlsConnection, UnparsableProxyIsRejectedBeforeConnecting) {
  // The first has an unclosed IPv6 bracket, the second an unsupported scheme. The endpoint would
  // refuse too, so the prefix shows that the proxy was checked first.
  for (const char* proxy : {"http://[::1", "ftp://proxy:21"}) {
    const auto r = verify_tls_connection("https://127.0.0.1:9/", std::string(proxy));
    ASSERT_FALSE(r) << proxy;
    EXPECT_TRUE(r.error().starts_with("invalid proxy URI: ")) << r.error();
  }
}

}  // namespace
}  // namespace velmora::ulvax_clients
