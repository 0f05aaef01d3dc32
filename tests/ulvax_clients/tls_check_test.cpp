#include "ulvax_clients/tls_check.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/canned_server.h"

namespace velmora::ulvax_clients {
namespace {

using testing::CannedServer;

TEST(VerifyTlsConnection, RefusedConnectionNamesTheEndpoint) {
  const auto r = verify_tls_connection("https://127.0.0.1:9/", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TLS connection to https://127.0.0.1:9/ failed: "))
      << r.error();
}

TEST(VerifyTlsConnection, UnparsableProxyIsRejectedBeforeConnecting) {
  for (const char* proxy : {"http://[::1", "ftp://proxy:21"}) {
    const auto r = verify_tls_connection("https://127.0.0.1:9/", std::string(proxy));
    ASSERT_FALSE(r) << proxy;
    EXPECT_TRUE(r.error().starts_with("invalid proxy URI: ")) << r.error();
  }
}

// A peer that was reached and then hung up, or answered nonsense, is reachable: only the real
// calls can say what is wrong with it.
TEST(VerifyTlsConnection, PeersThatAnswerAnythingPass) {
  for (const char* reply : {"", "garbage", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort"}) {
    CannedServer server{reply};
    const auto r = verify_tls_connection(server.url(), std::nullopt);
    EXPECT_TRUE(r) << '"' << reply << "\": " << r.error();
  }
}

// The check takes the route of the commands client: the configured proxy (an address without a
// scheme is an HTTP proxy) and never the environment's.
TEST(VerifyTlsConnection, UsesTheConfiguredProxyOnly) {
  CannedServer proxy{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"};
  const std::string address = fmt::format("127.0.0.1:{}", proxy.port());
  const std::string unreachable = "http://127.0.0.1:9/";

  ::setenv("http_proxy", ("http://" + address).c_str(), 1);
  const auto direct = verify_tls_connection(unreachable, std::nullopt);
  ::unsetenv("http_proxy");
  EXPECT_FALSE(direct);
  EXPECT_TRUE(proxy.requests().empty());

  EXPECT_TRUE(verify_tls_connection(unreachable, address));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET " + unreachable + " HTTP/1.1"))
      << proxy.requests()[0];
}

}  // namespace
}  // namespace velmora::ulvax_clients
