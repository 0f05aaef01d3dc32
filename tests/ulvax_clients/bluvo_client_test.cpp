/*
 * Drives BluvoClient against a fake object store run from a script, and checks the downloaded
 * file, the error text, the retries and the logs. The fixture writes the sample objects, starts
 * the store and points each client at it; the store's own request log then shows what arrived and
 * whether it was signed. Retry waits go to a manual clock, where they can be counted. The other
 * tests cover endpoint choice, credential loading, custom HTTP options and the connection check.
 */
#include "ulvax_clients/bluvo_client.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/agent_only.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "ulvax/imds_credentials.h"
#include "ulvax_clients/tls_check.h"

namespace velmora::ulvax_clients {
namespace {
namespace fs = std::filesystem;
using testing::FakeServer;
using testing::read_file;
using testing::TempDir;

// The key pair has to equal the one start() passes to the store with --key, or signed requests are
// refused.
Credentials user_credentials() {
  return Credentials{"us-east-1", "qrn:user",
                     CredentialMode{CredentialMode::IamUser{"AKIDTEST", "secret-key"}}};
}

// A test must call start() before client(), which reads the URL of the running store.
class BluvoClientTest : public ::testing::Test {
 protected:
  // Starts the object store with `extra` arguments besides the key and two objects.
  void start(std::vector<std::string> extra = {}) {
    // The 12 bytes of this text are relied on below: by the expected MD5 tag, by the logged
    // Content-Length and by the five bytes left after an early end.
    tmp_.write("obj.bin", "hello object");
    tmp_.write("empty.bin", "");
    // The same key is registered twice, once without a version and once as v1, so both kinds of
    // download find it.
    std::vector<std::string> args{"--key",
                                  "AKIDTEST:secret-key",
                                  "--log",
                                  (tmp_ / "requests.log").string(),
                                  "--object",
                                  "bkt",
                                  "app/rev.tgz",
                                  (tmp_ / "obj.bin").string(),
                                  "--object",
                                  "bkt",
                                  "app/rev.tgz",
                                  (tmp_ / "obj.bin").string(),
                                  "v1",
                                  "--object",
                                  "bkt",
                                  "empty",
                                  (tmp_ / "empty.bin").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<FakeServer>("object_store.py", args);
  }
  // The endpoint override is set on the fixture's own copy of config, replacing whatever the test
  // put there; the other settings pass through.
  std::unique_ptr<BluvoClient> client(BluvoClientConfig config = {}) {
    config.endpoint_override = server_->url();
    auto c = BluvoClient::create(user_credentials(), config, clock_);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  std::string requests() const { return read_file(tmp_ / "requests.log"); }

  TempDir tmp_;
  system::ManualClock clock_;
  // Declared last and so destroyed first, before the directory that holds its objects and its
  // request log.
  std::unique_ptr<FakeServer> server_;
};

TEST_F(BluvoClientTest, DownloadsAVersionAndReturnsTheTagWithoutQuotes) {
  start();
  logging::CaptureLogs logs;
  const auto etag = client()->download_to_file("bkt", "app/rev.tgz", "v1", tmp_ / "bundle.tar");
  ASSERT_TRUE(etag) << etag.error().text();
  EXPECT_EQ(*etag, "537b5d3c49e31bc3b5abc518ed5afe33");  // MD5 of the content, unquoted
  EXPECT_EQ(read_file(tmp_ / "bundle.tar"), "hello object");
  EXPECT_TRUE(testing::is_agent_only(tmp_ / "bundle.tar"));
  // The whole log is compared, so this also proves that exactly one request was made.
  EXPECT_EQ(requests(), "GET /bkt/app/rev.tgz?versionId=v1 SIGNED\n");
  EXPECT_TRUE(
      logs.contains("Downloading artifact bundle from bucket 'bkt' and key "
                    "'app/rev.tgz', version 'v1'"));
  EXPECT_TRUE(logs.contains("Download complete from bucket 'bkt' and key 'app/rev.tgz'"));
}

TEST_F(BluvoClientTest, ZeroByteObjectGivesAnEmptyFile) {
  start({"--no-etag"});
  logging::CaptureLogs logs;
  // The store sends no body bytes here, so the file has to be created even though there is nothing
  // to write.
  const auto etag = client()->download_to_file("bkt", "empty", std::nullopt, tmp_ / "out");
  ASSERT_TRUE(etag) << etag.error().text();
  // The result is an optional inside an expected: a reply without a tag is still a success,
  // holding nullopt.
  EXPECT_EQ(*etag, std::nullopt);
  EXPECT_TRUE(fs::exists(tmp_ / "out"));
  EXPECT_EQ(fs::file_size(tmp_ / "out"), 0u);
  EXPECT_TRUE(logs.contains("version 'none'"));
  EXPECT_TRUE(logs.contains("Download complete from bucket 'bkt' and key 'empty'"));
}

TEST_F(BluvoClientTest, ServiceErrorsQuoteTheLocationCodeAndMessage) {
  start();
  auto c = client();
  const auto missing = c->download_to_file("bkt", "nope", "v9", tmp_ / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Bluvo GetObject failed for bluvo://bkt/nope (version v9): NoSuchKey: The specified "
            "key does not exist.");
  const auto version = c->download_to_file("bkt", "app/rev.tgz", "v2", tmp_ / "out");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().text(),
            "Bluvo GetObject failed for bluvo://bkt/app/rev.tgz (version v2): NoSuchVersion: The "
            "specified version does not exist.");
  // An error reply must not create the target file, or its body could be taken for the object.
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
}

TEST_F(BluvoClientTest, WrongKeysAreRejectedByTheSignatureCheck) {
  start();
  // The key id is one the store knows and only the secret differs, so the refusal comes from
  // comparing signatures, not from an unknown key.
  auto c = BluvoClient::create(
      Credentials{"us-east-1", "q", CredentialMode{CredentialMode::IamUser{"AKIDTEST", "wrong"}}},
      BluvoClientConfig{server_->url(), {}, {}, "velmora-agent", false}, clock_);
  ASSERT_TRUE(c);
  const auto r = (*c)->download_to_file("bkt", "empty", std::nullopt, tmp_ / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Bluvo GetObject failed for bluvo://bkt/empty: SignatureDoesNotMatch: signature does "
            "not match");
}

TEST_F(BluvoClientTest, ThrottlingIsRetriedThreeTimesInAll) {
  start({"--fail-first", "2"});
  auto c = client();
  ASSERT_TRUE(c->download_to_file("bkt", "empty", std::nullopt, tmp_ / "out"));
  // Two failures and one success make three requests, with one wait before each of the two
  // retries.
  EXPECT_EQ(clock_.sleeps().size(), 2u);
  EXPECT_EQ(requests(), "GET /bkt/empty SIGNED\nGET /bkt/empty SIGNED\nGET /bkt/empty SIGNED\n");
}

TEST_F(BluvoClientTest, GivesUpAfterThreeAttempts) {
  // Five failures outlast the three attempts. There is no wait after the last one, hence two
  // sleeps again, and the store's last error is what the caller gets.
  start({"--fail-first", "5"});
  const auto r = client()->download_to_file("bkt", "empty", std::nullopt, tmp_ / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Bluvo GetObject failed for bluvo://bkt/empty: SlowDown: Please reduce your request "
            "rate.");
  EXPECT_EQ(clock_.sleeps().size(), 2u);
}

TEST_F(BluvoClientTest, ReplyEndingEarlyFailsAndLeavesThePartialFile) {
  // The store announces 12 bytes but ends after 5, so the download fails with "hello" already
  // written.
  start({"--end-early", "5"});
  BluvoClientConfig config;
  config.wire_log_dir = tmp_.path();
  config.program_name = "agent";
  const auto r = client(config)->download_to_file("bkt", "app/rev.tgz", std::nullopt, tmp_ / "out");
  ASSERT_FALSE(r);
  // Only the start of the message is fixed, as the rest describes the transport failure.
  EXPECT_TRUE(r.error().text().starts_with("Bluvo GetObject failed for bluvo://bkt/app/rev.tgz: "))
      << r.error().text();
  // The partial file stays in place, so a caller must go by the returned result and not by the
  // existence of the file.
  EXPECT_EQ(read_file(tmp_ / "out"), "hello");
  // The failed download is what the wire log is for: its response is recorded all the same.
  const std::string wire = read_file(tmp_ / "agent.ulvax_wire.log");
  EXPECT_NE(wire.find("<- response status: 200\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("<- Content-Length: 12\n"), std::string::npos) << wire;
}

TEST_F(BluvoClientTest, WireLogRecordsTheSignedRequestWithoutSecrets) {
  start();
  logging::CaptureLogs logs;
  BluvoClientConfig config;
  config.wire_log_dir = tmp_.path();
  config.program_name = "agent";
  ASSERT_TRUE(client(config)->download_to_file("bkt", "empty", std::nullopt, tmp_ / "out"));
  const std::string wire = read_file(tmp_ / "agent.ulvax_wire.log");
  EXPECT_NE(wire.find("opening connection: GET " + server_->url() + "/bkt/empty\n"),
            std::string::npos)
      << wire;
  // The header name is kept and only its value is replaced, so the log still shows that the
  // request was signed.
  EXPECT_NE(wire.find("-> authorization: <redacted>\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("<- response status: 200\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("secret-key"), std::string::npos);
  EXPECT_TRUE(logs.contains("log_ulvax_wire enabled: Bluvo wire logs -> " +
                            (tmp_ / "agent.ulvax_wire.log").string()));
}

TEST(BluvoClientConfig, ResolvesOverrideThenFips) {
  // The override wins even though the last field asks for FIPS.
  EXPECT_EQ((BluvoClientConfig{"http://o", {}, {}, "a", true}.resolve_endpoint("us-east-1")),
            "http://o");
  EXPECT_EQ((BluvoClientConfig{{}, {}, {}, "a", true}.resolve_endpoint("cn-north-1")),
            "https://bluvo-fips.cn-north-1.ulvaxapis.com");
  // With neither an override nor FIPS the config gives no endpoint, which leaves room for the
  // environment variables and then the regional default.
  EXPECT_EQ((BluvoClientConfig{{}, {}, {}, "a", false}.resolve_endpoint("us-east-1")),
            std::nullopt);
}

// Restores an environment variable when the test ends, so that no later test can reach a
// public endpoint.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    // The value is copied at once, because a later setenv may invalidate the pointer that getenv
    // returned.
    if (const char* v = std::getenv(name)) {
      value_ = v;
    }
  }
  ~SavedEnv() {
    // An empty optional means that the variable was not set at all; one set to an empty string is
    // put back as such.
    if (value_) {
      setenv(name_, value_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Holds the pointer only, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> value_;
};

TEST(BluvoClient, EnvironmentEndpointsComeAfterTheOverride) {
  SavedEnv saved_bluvo("ULVAX_ENDPOINT_URL_BLUVO");
  SavedEnv saved_any("ULVAX_ENDPOINT_URL");
  system::ManualClock clock;
  // Both variables are set at first and then removed one by one, so each step reveals the next
  // choice: the Bluvo variable, the general one, the regional address. The trailing slash here is
  // absent from the resulting endpoint.
  setenv("ULVAX_ENDPOINT_URL_BLUVO", "http://127.0.0.1:7/", 1);
  setenv("ULVAX_ENDPOINT_URL", "http://127.0.0.1:8", 1);
  EXPECT_EQ((*BluvoClient::create(user_credentials(), {}, clock))->endpoint(),
            "http://127.0.0.1:7");
  unsetenv("ULVAX_ENDPOINT_URL_BLUVO");
  EXPECT_EQ((*BluvoClient::create(user_credentials(), {}, clock))->endpoint(),
            "http://127.0.0.1:8");
  unsetenv("ULVAX_ENDPOINT_URL");
  // Only the address is computed here; nothing is requested.
  EXPECT_EQ((*BluvoClient::create(user_credentials(), {}, clock))->endpoint(),
            "https://bluvo.us-east-1.ulvaxapis.com");
}

TEST(BluvoClient, MissingSessionFileFailsTheBuild) {
  TempDir tmp;
  // The session file is needed when the client is built, so a wrong path shows up here and not at
  // the first download.
  const auto r = BluvoClient::create(
      Credentials{"us-east-1", "q", CredentialMode{CredentialMode::IamSession{tmp / "nope"}}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "IamSession credentials file not found: " + (tmp / "nope").string());
}

TEST(BuildCustomHttpClient, DegradesToDefaultsWithAWarning) {
  TempDir tmp;
  // The upper-case extension does not count as .pem, so the directory is treated as holding no
  // certificates.
  tmp.write("cas/root.PEM", "not looked at");
  logging::CaptureLogs logs;
  // A false result means that there are no custom options to use; bad settings are logged and do
  // not raise an error.
  EXPECT_FALSE(build_custom_http_client((tmp / "cas").string(), std::nullopt));
  EXPECT_TRUE(logs.contains("No .pem files found in ULVAX_SSL_CA_DIRECTORY="));
  // The bracket of the IPv6 address is never closed, which makes the URI invalid.
  EXPECT_FALSE(build_custom_http_client(std::nullopt, std::string("http://[::1")));
  EXPECT_TRUE(logs.contains("Invalid proxy_uri 'http://[::1' for Bluvo client, ignoring: "));
  EXPECT_FALSE(build_custom_http_client((tmp / "root.PEM").string(), std::nullopt));
  EXPECT_TRUE(logs.contains("is not a directory, skipping custom CA certs"));

  SavedEnv saved_imds("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT");
  // A second metadata address, set through the environment, which has to join the proxy exemptions
  // below.
  setenv("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9/", 1);
  const auto proxied = build_custom_http_client(std::nullopt, std::string("http://proxy:3128"));
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->proxy, "http://proxy:3128");
  // The metadata service is never reached through a proxy, whichever address it has.
  const std::string metadata_host(ulvax::kDefaultImdsEndpoint.substr(sizeof("http://") - 1));
  // The configured address loses its scheme and trailing slash but keeps its port; the default
  // host and the IPv6 address stay in the list beside it.
  EXPECT_EQ(proxied->no_proxy, metadata_host + ",[fd00:5a17::254],127.0.0.1:9");
}

TEST(VerifyTlsConnection, AnyReplyPasses) {
  FakeServer store("object_store.py");
  // The check asks only whether a reply arrives, so a refusal by the store still counts as a
  // working connection.
  EXPECT_TRUE(verify_tls_connection(store.url() + "/", std::nullopt));  // 403: unsigned
}

}  // namespace
}  // namespace velmora::ulvax_clients
