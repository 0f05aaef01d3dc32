/*
 * Runs the object client against a local fake store and against a port where nothing listens, and
 * checks how it picks an endpoint, encodes and signs a key, streams a body and retries. The tests
 * share one configuration with fixed credentials, which the fake store is told to expect. A manual
 * clock stands in for real time, so back-off is counted instead of waited for.
 */
#include "ulvax/bluvo.h"

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace ulvax::bluvo {
namespace {

// The configuration keeps a bare pointer to the clock, so the caller's clock must outlive the
// client.
ClientConfig config_for(std::string endpoint, velmora::system::Clock& clock) {
  ClientConfig c;
  c.region = "us-east-1";
  c.endpoint = std::move(endpoint);
  c.credentials = std::make_shared<StaticCredentialsProvider>(
      Credentials{"AKIDB", "sk", std::string("tok"), std::nullopt, "test"});
  c.clock = &clock;
  return c;
}

TEST(DefaultEndpoint, ChinaRegionsUseTheirOwnDomain) {
  EXPECT_EQ(default_endpoint("us-west-2"), "https://bluvo.us-west-2.ulvaxapis.com");
  EXPECT_EQ(default_endpoint("cn-north-1"), "https://bluvo.cn-north-1.ulvaxapis.com.cn");
}

TEST(GetObject, KeysWithReservedCharactersAreSignedAsSent) {
  velmora::testing::TempDir tmp;
  const auto file = tmp.write("obj", "payload");
  // The key triple must match the credentials in config_for.
  velmora::testing::FakeServer store(
      "object_store.py", {"--key", "AKIDB:sk:tok", "--object", "my.bucket", "dir/a b+c.txt",
                          file.string(), "--log", (tmp / "log").string()});
  velmora::system::ManualClock clock;
  std::string body;
  const auto out =
      Client(config_for(store.url(), clock))
          .get_object({"my.bucket", "dir/a b+c.txt", std::nullopt}, [&](std::string_view chunk) {
            body.append(chunk);
            return true;
          });
  ASSERT_TRUE(out) << out.error().debug_string();
  EXPECT_EQ(body, "payload");
  ASSERT_TRUE(out->etag);
  // The etag is handed on with its surrounding quotes.
  EXPECT_EQ(out->etag->front(), '"');
  // In the key a space becomes %20 and a plus %2B, while the slash stays a separator.
  EXPECT_EQ(velmora::testing::read_file(tmp / "log"), "GET /my.bucket/dir/a%20b%2Bc.txt SIGNED\n");
}

TEST(GetObject, TransportFailuresAreTriedThreeTimesWithBackOff) {
  velmora::system::ManualClock clock;
  const auto out = Client(config_for("http://127.0.0.1:9", clock))
                       .get_object({"b", "k", std::nullopt}, [](std::string_view) { return true; });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GetObjectError::Kind::Transport);
  // Three attempts have two pauses between them.
  EXPECT_EQ(clock.sleeps().size(), 2u);
  EXPECT_NE(out.error().debug_string().find("kind: Transport"), std::string::npos);
}

}  // namespace
}  // namespace ulvax::bluvo
