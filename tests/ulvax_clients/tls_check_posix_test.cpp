#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/canned_server.h"
#include "support/temp_dir.h"
#include "ulvax_clients/tls_check.h"

namespace velmora::ulvax_clients {
namespace {
namespace fs = std::filesystem;
using testing::CannedServer;

// Entries that cannot be read, or must not be (a FIFO would block the read for ever), are each
// skipped with a warning; the certificate after them is still found.
TEST(LoadCaDirectory, SkipsWhatItCannotReadAndGoesOn) {
  testing::TempDir tmp;
  const fs::path cas = tmp / "cas";
  fs::create_directories(cas / "d-directory.pem");
  ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt "
                                    "ec_paramgen_curve:prime256v1 -nodes -keyout '{}' -out '{}' "
                                    "-days 1 -subj /CN=velmora-test >/dev/null 2>&1",
                                    (tmp / "k.pem").string(), (cas / "z-good.pem").string())
                            .c_str()),
            0);
  fs::create_symlink(cas / "absent", cas / "a-dangling.pem");
  fs::create_symlink("b-loop.pem", cas / "b-loop.pem");
  ASSERT_EQ(::mkfifo((cas / "c-fifo.pem").c_str(), 0600), 0);

  logging::CaptureLogs logs;
  const auto pems = load_ca_directory(cas.string());
  ASSERT_TRUE(pems);
  EXPECT_TRUE(pems->starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(logs.contains("Loaded CA cert from " + (cas / "z-good.pem").string()));
  for (const char* name : {"a-dangling.pem", "b-loop.pem"}) {
    EXPECT_TRUE(logs.contains(fmt::format("Error reading entry in ULVAX_SSL_CA_DIRECTORY={}: {}: ",
                                          cas.string(), (cas / name).string())))
        << name;
  }
  for (const char* name : {"c-fifo.pem", "d-directory.pem"}) {
    EXPECT_TRUE(logs.contains(
        fmt::format("Failed to read PEM file {}: not a regular file", (cas / name).string())))
        << name;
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
