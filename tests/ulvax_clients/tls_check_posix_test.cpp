#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/temp_dir.h"
#include "ulvax_clients/tls_check.h"

namespace velmora::ulvax_clients {
namespace {
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace velmora::ulvax_clients
