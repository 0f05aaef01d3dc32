/*
 * Checks where credentials come from and how they are read: environment variables, the shared
 * profile file and the instance metadata service, alone and joined in the default chain. The
 * parsers they depend on, for profiles and timestamps, are tested on their own, as is the debug
 * text that hides secrets. Environment and home directory are replaced per test through MapEnvOps
 * and a temporary directory. The metadata tests talk to local fakes, which must be running before
 * a provider is given their URL.
 */
#include "ulvax/credentials.h"

#include <gtest/gtest.h>

#include "support/commands_service_fake.h"
#include "support/temp_dir.h"
#include "ulvax/imds_credentials.h"

namespace ulvax {
namespace {

using namespace std::chrono_literals;
using velmora::system::MapEnvOps;

// The secret and the token must be absent altogether, while the access key id is cut to its first
// four characters, enough to tell keys apart. The expiry is printed in the same form it was parsed
// from.
TEST(CredentialsDebugString, ShowsNoSecret) {
  const Credentials c{"AKIDSECRETISH", "the-secret", "the-token",
                      parse_rfc3339("2026-03-20T14:05:09Z"), "Environment"};
  const std::string text = debug_string(c);
  EXPECT_NE(text.find("expiry: 2026-03-20T14:05:09Z"), std::string::npos) << text;
  EXPECT_EQ(text.find("the-secret"), std::string::npos);
  EXPECT_EQ(text.find("the-token"), std::string::npos);
  EXPECT_EQ(text.find("AKIDSECRETISH"), std::string::npos);
  EXPECT_NE(text.find("AKID..."), std::string::npos);
  EXPECT_NE(text.find("Environment"), std::string::npos);
}

TEST(IniProfiles, FollowTheFileRules) {
  // The input packs the rules together. A key before the first section is dropped, "[ default ]"
  // is trimmed to "default", and CRLF endings are accepted. A line splits at its first "=", so "k
  // = v = w " gives "v = w". The second [default] adds to the first instead of replacing it, since
  // "k" is still found, and the later of two equal keys wins.
  const IniProfiles p = parse_ini_profiles(
      "top = ignored\r\n# comment\n; other\n[ default ]\r\nk = v = w \nnoequals\n[x]\nk=1\n"
      "[default]\nk2=2\nk2=3\n");
  EXPECT_EQ(p.find("default", "k"), "v = w");
  EXPECT_EQ(p.find("default", "k2"), "3");
  EXPECT_EQ(p.find("x", "k"), "1");
  EXPECT_FALSE(p.find("default", "top"));
  EXPECT_FALSE(p.find("default", "noequals"));
}

TEST(EnvironmentProvider, ReadsTheThreeVariables) {
  MapEnvOps env;
  EnvironmentCredentialsProvider provider(env);
  // Absent variables are reported as NotLoaded, unlike the ProviderError that the chain test below
  // gets from a source that was tried and failed.
  EXPECT_EQ(provider.provide_credentials().error().kind(), CredentialsError::Kind::NotLoaded);
  env.set("ULVAX_ACCESS_KEY_ID", "AK");
  env.set("ULVAX_SECRET_ACCESS_KEY", "SK");
  EXPECT_EQ(provider.provide_credentials(),
            (Credentials{"AK", "SK", std::nullopt, std::nullopt, "Environment"}));
  // The token is optional. The same provider sees it on the next call, so the variables are read
  // each time and not at construction.
  env.set("ULVAX_SESSION_TOKEN", "T");
  EXPECT_EQ(provider.provide_credentials()->session_token, "T");
}

// Sources are added from the lowest priority to the highest, and each new one must win over those
// already present. One chain object serves all steps, so neither the first failure nor an earlier
// result may be held on to.
TEST(DefaultChain, FallsThroughToTheSharedFileThenMetadata) {
  velmora::testing::TempDir dir;
  MapEnvOps env;
  env.set("HOME", dir.path().string());
  // Keeps the test off any real metadata service of the machine it runs on.
  env.set(std::string(kImdsEndpointVariable), "http://127.0.0.1:9");
  auto chain = default_credentials_chain(env);
  // Nothing applies: the metadata service (nothing listens) is the one that fails.
  auto none = chain->provide_credentials();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CredentialsError::Kind::ProviderError);

  dir.write(".ulvax/credentials",
            "[default]\nulvax_access_key_id=FK\nulvax_secret_access_key=FS\n");
  EXPECT_EQ(chain->provide_credentials(),
            (Credentials{"FK", "FS", std::nullopt, std::nullopt, "ProfileFile"}));

  const auto named = dir.write("named",
                               "[default]\nulvax_access_key_id=NK\n"
                               "ulvax_secret_access_key=NS\nulvax_session_token=NT\n");
  // The variable names another file, which takes the place of the one under HOME although that one
  // still exists.
  env.set("ULVAX_SHARED_CREDENTIALS_FILE", named.string());
  EXPECT_EQ(chain->provide_credentials()->access_key_id, "NK");

  env.set("ULVAX_ACCESS_KEY_ID", "EK");
  env.set("ULVAX_SECRET_ACCESS_KEY", "ES");
  EXPECT_EQ(chain->provide_credentials()->provider_name, "Environment");
}

TEST(ParseRfc3339, AcceptsTheMetadataServiceForms) {
  // All three accepted forms give this instant: the fraction .123 is dropped, and 16:05:09 at
  // +02:00 is 14:05:09 in UTC.
  const auto base = std::chrono::sys_days(std::chrono::year(2026) / 3 / 20) + 14h + 5min + 9s;
  EXPECT_EQ(parse_rfc3339("2026-03-20T14:05:09Z"), base);
  EXPECT_EQ(parse_rfc3339("2026-03-20T14:05:09.123Z"), base);
  EXPECT_EQ(parse_rfc3339("2026-03-20T16:05:09+02:00"), base);
  // In order: empty, no time, month 13, no zone, and an offset without its colon.
  for (std::string_view bad : {"", "2026-03-20", "2026-13-20T14:05:09Z", "2026-03-20T14:05:09",
                               "2026-03-20T14:05:09+0200"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

ImdsSettings settings_for(std::string endpoint) {
  ImdsSettings settings;
  settings.endpoint = std::move(endpoint);
  return settings;
}

// The fake must stay declared before the provider: members are initialized in declaration order,
// and the provider's initializer asks the fake for its URL.
class ImdsProviderTest : public ::testing::Test {
 protected:
  velmora::testing::CommandsServiceFake fake;
  ImdsCredentialsProvider provider{settings_for(fake.url())};
};

TEST_F(ImdsProviderTest, FetchesTheRoleCredentialsWithATokenAndExpiry) {
  // The role is the name the service lists; the other entries are fields of that role's
  // credentials document.
  fake.control("imds", {{"role", "web-role"},
                        {"AccessKeyId", "ASIAIMDS"},
                        {"SecretAccessKey", "imds-secret"},
                        {"Token", "imds-token"},
                        {"Expiration", "2030-01-02T03:04:05Z"}});
  auto creds = provider.provide_credentials();
  ASSERT_TRUE(creds) << creds.error().text();
  EXPECT_EQ(creds->access_key_id, "ASIAIMDS");
  EXPECT_EQ(creds->secret_access_key, "imds-secret");
  EXPECT_EQ(creds->session_token, "imds-token");
  EXPECT_EQ(creds->expiry, parse_rfc3339("2030-01-02T03:04:05Z"));

  // Token first, then the role, then the role's document, each data request with the token.
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["operation"], "IMDS PUT /latest/api/token");
  // The token is requested for 21600 seconds, which is six hours.
  EXPECT_EQ(calls[0]["headers"]["x-ulvax-nimbrel-metadata-token-ttl-seconds"], "21600");
  EXPECT_EQ(calls[2]["operation"], "IMDS GET /latest/meta-data/iam/security-credentials/web-role");
  EXPECT_TRUE(calls[2]["headers"].contains("x-ulvax-nimbrel-metadata-token"));
}

TEST_F(ImdsProviderTest, FailsWithoutARoleOrWithoutTheService) {
  // No role has been configured in the fake, so the token request succeeds and the lookup of the
  // role name is what gets the 404.
  auto no_role = provider.provide_credentials();
  ASSERT_FALSE(no_role);
  EXPECT_EQ(no_role.error().text(), "failed to fetch instance profile name: HTTP 404");

  ImdsCredentialsProvider nowhere(settings_for("http://127.0.0.1:9"));
  auto down = nowhere.provide_credentials();
  ASSERT_FALSE(down);
  // Without the service the very first step fails. Just the prefix is compared, as the rest is the
  // transport's own wording.
  EXPECT_TRUE(down.error().text().starts_with("failed to fetch IMDS session token: "))
      << down.error().text();
}

// The instance metadata stand-in that the rest of the agent's tests use serves the same routes.
TEST(ImdsProviderAgainstMetadataStandIn, FetchesWithARequiredToken) {
  velmora::testing::FakeServer imds(
      "imds.py",
      {"--role", "app-role", "--require-token", "--access-key-id", "ASIASTANDIN",
       "--secret-access-key", "s", "--session-token", "t", "--expiration", "2031-05-06T07:08:09Z"});
  ImdsCredentialsProvider provider(settings_for(imds.url()));
  auto creds = provider.provide_credentials();
  ASSERT_TRUE(creds) << creds.error().text();
  // Comparing the whole value also covers the provider name, which the field-by-field test above
  // leaves out.
  EXPECT_EQ(*creds, (Credentials{"ASIASTANDIN", "s", "t", parse_rfc3339("2031-05-06T07:08:09Z"),
                                 "InstanceMetadata"}));
}

}  // namespace
}  // namespace ulvax
