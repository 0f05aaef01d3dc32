/*
 * Tests how credentials are chosen, read and aged. The on-premises YAML file selects a
 * CredentialMode, a sectioned key file supplies session keys, and the mode then decides how long
 * the keys count as valid. The loading tests are tables: each case writes its text into a TempDir,
 * loads it and compares the whole value or the exact error text. The expiry test runs on a
 * ManualClock, so its results are exact. The metadata test sends the fetch to a
 * CommandsServiceFake through an environment variable.
 */
#include "ulvax_clients/credentials.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/commands_service_fake.h"
#include "support/temp_dir.h"

namespace velmora::ulvax_clients {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The expected value when the file names no identity. Region and identity name stay empty, even if
// the file did give a region.
Credentials instance_profile() {
  return Credentials{{}, {}, CredentialMode{CredentialMode::InstanceProfile{}}};
}

TEST(CredentialsLoad, ChoosesTheModeFromTheOnPremisesFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string yaml;
    // The error side holds the complete message, so a reworded error fails the test.
    std::expected<Credentials, std::string> result;
  };
  // A file with neither identity key gives the instance profile. A leading colon on keys, CRLF
  // line ends and unknown keys are all accepted. A key with nothing after it counts as missing,
  // while a quoted empty string counts as present. The case with only iam_user_qrn lacks three
  // required keys but its error names the region, so the region is checked before the others.
  const std::vector<Case> cases = {
      {"only a region", "region: us-east-1\n", instance_profile()},
      {"empty file", "", instance_profile()},
      {"user",
       "region: us-east-1\niam_user_qrn: qrn:user/u\nulvax_access_key_id: AKID\n"
       "ulvax_secret_access_key: SECRET\nunknown: 1\n",
       Credentials{"us-east-1", "qrn:user/u",
                   CredentialMode{CredentialMode::IamUser{"AKID", "SECRET"}}}},
      {"symbol-style keys",
       ":region: us-east-1\r\n:iam_session_qrn: qrn:session/s\r\n"
       ":ulvax_credentials_file: /etc/creds\r\n",
       Credentials{"us-east-1", "qrn:session/s",
                   CredentialMode{CredentialMode::IamSession{"/etc/creds"}}}},
      {"empty quoted secret is present",
       "region: r\niam_user_qrn: q\nulvax_access_key_id: A\nulvax_secret_access_key: \"\"\n",
       Credentials{"r", "q", CredentialMode{CredentialMode::IamUser{"A", ""}}}},
      {"both identities", "iam_user_qrn: u\niam_session_qrn: s\n",
       std::unexpected(
           "On Premises config cannot contain both 'iam_user_qrn' and 'iam_session_qrn' keys.")},
      {"user without access key", "iam_user_qrn: u\nregion: r\nulvax_secret_access_key: S\n",
       std::unexpected("'ulvax_access_key_id' key is required when 'iam_user_qrn' is provided.")},
      {"user without region", "iam_user_qrn: u\n",
       std::unexpected("'region' key is required when 'iam_user_qrn' is provided.")},
      {"user with null secret",
       "iam_user_qrn: u\nregion: r\nulvax_access_key_id: A\nulvax_secret_access_key:\n",
       std::unexpected(
           "'ulvax_secret_access_key' key is required when 'iam_user_qrn' is provided.")},
      {"session without region", "iam_session_qrn: s\nulvax_credentials_file: f\n",
       std::unexpected("'region' key is required when 'iam_session_qrn' is provided.")},
      {"session without file", "iam_session_qrn: s\nregion: r\n",
       std::unexpected(
           "'ulvax_credentials_file' key is required when 'iam_session_qrn' is provided.")},
  };
  for (const Case& c : cases) {
    // The loop variable is a reference into the vector, so the pointer difference is the case's
    // index: the first case is written to onprem-0.yml. With a copy of the case the subtraction
    // would be meaningless.
    const auto path = dir.write("onprem-" + std::to_string(&c - cases.data()) + ".yml", c.yaml);
    auto loaded = Credentials::load(path);
    if (c.result) {
      // The text after << is evaluated only if the assertion fails, so error() is read only when
      // there is one. ASSERT_ is needed here because the next line dereferences the result.
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
      EXPECT_EQ(*loaded, *c.result) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().text(), c.result.error()) << c.name;
    }
  }
}

// A missing file is a normal setup and gives a usable value plus a log line. A file that exists
// but does not parse must not fall back silently to the instance profile.
TEST(CredentialsLoad, AbsentFileIsTheInstanceProfileOtherProblemsAreErrors) {
  TempDir dir;
  // Has to exist before load() runs, or the message would not be captured.
  logging::CaptureLogs logs;
  EXPECT_EQ(Credentials::load(dir / "missing.yml"), instance_profile());
  EXPECT_TRUE(logs.contains("On Premises config file does not exist or not readable"));

  // The flow sequence is never closed, so the YAML parser itself fails. Its own message follows
  // the path, which is why only the prefix is compared.
  const auto bad = dir.write("bad.yml", "region: [unclosed\n");
  auto invalid = Credentials::load(bad);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with(
      "The deployment failed because the format of the following on-premises configuration file "
      "is invalid: " +
      bad.string() + ": "))
      << invalid.error().text();
  // A repeated key is a format error; neither value wins.
  const auto twice = dir.write("twice.yml", "region: a\nregion: b\n");
  EXPECT_EQ(Credentials::load(twice).error().kind(), CredentialsError::Kind::InvalidFormat);
}

// Separates errors that mean there is no file to use from those that must be reported. A directory
// in the file's place or an I/O error must not pass for an absent file.
TEST(CredentialsLoad, RefusalsOfEitherKindMeanNoFile) {
  for (std::errc e : {std::errc::no_such_file_or_directory, std::errc::permission_denied,
                      std::errc::operation_not_permitted}) {
    EXPECT_TRUE(Credentials::is_absent_or_refused(std::make_error_code(e))) << static_cast<int>(e);
  }
  for (std::errc e :
       {std::errc::is_a_directory, std::errc::io_error, std::errc::device_or_resource_busy}) {
    EXPECT_FALSE(Credentials::is_absent_or_refused(std::make_error_code(e))) << static_cast<int>(e);
  }
}

TEST(CredentialModeDebug, RedactsTheSecret) {
  const CredentialMode user{CredentialMode::IamUser{"AKID", "very-secret"}};
  EXPECT_EQ(user.debug_string(),
            "IamUser { access_key_id: \"AKID\", secret_access_key: \"[REDACTED]\" }");
  // The mode is nested inside Credentials, so the outer debug string has to keep the secret out as
  // well.
  const Credentials creds{"r", "q", user};
  EXPECT_EQ(creds.debug_string().find("very-secret"), std::string::npos);
  EXPECT_EQ(CredentialMode{CredentialMode::InstanceProfile{}}.debug_string(), "InstanceProfile");
}

TEST(LoadCredentialsFromFile, ReadsTheDefaultProfile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::expected<ulvax::Credentials, std::string> result;
  };
  // Builds the expected value. The last two fields are the same in every case: the file supplies
  // no value for the fourth, and the fifth is a fixed provider name.
  auto creds = [](std::string key, std::string secret, std::optional<std::string> token) {
    return ulvax::Credentials{std::move(key), std::move(secret), std::move(token), std::nullopt,
                              "velmora-file-credentials"};
  };
  // Values are split at the first '=' and trimmed, so "a=b \r\n" is read as "a=b". Blanks inside
  // the brackets are ignored, but "[profile default]" is a different section. An empty token
  // becomes nullopt, while an empty secret is reported as a missing field. The '{}' in the
  // expected errors stands for the file's path, filled in below.
  const std::vector<Case> cases = {
      {"plain", "[default]\nulvax_access_key_id = AK\nulvax_secret_access_key = SK\n",
       creds("AK", "SK", std::nullopt)},
      {"crlf, blanks in brackets, token, value with =",
       "[ default ]\r\nulvax_access_key_id=AK\r\nulvax_secret_access_key = a=b \r\n"
       "ulvax_session_token=T\r\n",
       creds("AK", "a=b", "T")},
      {"empty token is absent",
       "[default]\nulvax_access_key_id=AK\nulvax_secret_access_key=SK\nulvax_session_token=\n",
       creds("AK", "SK", std::nullopt)},
      {"profile default is not default", "[profile default]\nulvax_access_key_id=AK\n",
       std::unexpected("No [default] profile found in credentials file '{}'")},
      {"empty secret", "[default]\nulvax_access_key_id=AK\nulvax_secret_access_key=\n",
       std::unexpected(
           "Missing required field 'ulvax_secret_access_key' in credentials file '{}'")},
      {"no key", "[default]\nulvax_secret_access_key=SK\n",
       std::unexpected("Missing required field 'ulvax_access_key_id' in credentials file '{}'")},
  };
  for (const Case& c : cases) {
    const auto path = dir.write("creds-" + std::to_string(&c - cases.data()), c.text);
    auto loaded = load_credentials_from_file(path);
    if (c.result) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
      EXPECT_EQ(*loaded, *c.result) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      // fmt::runtime is needed because this format string comes from the table and cannot be
      // checked at compile time.
      EXPECT_EQ(loaded.error().text(), fmt::format(fmt::runtime(c.result.error()), path.string()))
          << c.name;
    }
  }
  EXPECT_EQ(load_credentials_from_file(dir / "missing").error().text(),
            "Credentials file not found: " + (dir / "missing").string());
  // A directory does exist, so the failure is a read error and not "not found".
  EXPECT_EQ(load_credentials_from_file(dir.path()).error().kind(),
            FileCredentialsError::Kind::ReadError);
}

TEST(FileCredentialProvider, ReadsTheFileOnEveryRequest) {
  TempDir dir;
  const auto path = dir / "creds";
  // Construction succeeds although the file does not exist yet; the path is first read when
  // credentials are requested.
  FileCredentialProvider provider(path);
  auto missing = provider.provide_credentials();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Credentials file not found: " + path.string());
  dir.write("creds", "[default]\nulvax_access_key_id=A1\nulvax_secret_access_key=S1\n");
  EXPECT_EQ(provider.provide_credentials()->access_key_id, "A1");
  // The same provider must now return A2. Had it kept the first result, rotated keys would go
  // unnoticed.
  dir.write("creds", "[default]\nulvax_access_key_id=A2\nulvax_secret_access_key=S2\n");
  EXPECT_EQ(provider.provide_credentials()->access_key_id, "A2");
}

TEST(CredentialExpiry, FollowsTheModesLifetimes) {
  system::ManualClock clock;
  const auto now = clock.now();
  const CredentialMode user{CredentialMode::IamUser{"A", "S"}};
  const CredentialMode session{CredentialMode::IamSession{"/f"}};
  const CredentialMode profile{CredentialMode::InstanceProfile{}};
  // User keys do not expire, so even an expiry passed in explicitly is ignored.
  EXPECT_EQ(credential_expiry_for_mode(user, now + 10s, clock), std::nullopt);
  // The session has no expiry of its own here, so it is given a fixed life of 1800 s.
  EXPECT_EQ(credential_expiry_for_mode(session, std::nullopt, clock), now + 1800s);
  // Two minutes of life left still counts as six minutes: the refresh margin would otherwise
  // refresh on every call.
  EXPECT_EQ(credential_expiry_for_mode(profile, now + 120s, clock), now + 360s);
  // An hour is beyond the six-minute minimum, so the reported expiry is kept unchanged.
  EXPECT_EQ(credential_expiry_for_mode(profile, now + 3600s, clock), now + 3600s);
  // With no expiry reported, the six-minute minimum is used by itself.
  EXPECT_EQ(credential_expiry_for_mode(profile, std::nullopt, clock), now + 360s);

  // The time left on the wall clock is carried over to the monotonic clock: 90 s ahead there is 90
  // s ahead here. A moment already past has no counterpart and gives nullopt.
  EXPECT_EQ(to_monotonic(clock.wall_now() + 90s, clock), now + 90s);
  EXPECT_EQ(to_monotonic(clock.wall_now() - 1s, clock), std::nullopt);
}

TEST(ImdsFetchCredentials, UsesTheMetadataOverrideAndLogsOnlyAKeyPrefix) {
  testing::CommandsServiceFake fake;
  fake.control("imds", {{"role", "r"},
                        {"AccessKeyId", "ASIAROLEKEY"},
                        {"SecretAccessKey", "role-secret"},
                        {"Token", "role-token"},
                        {"Expiration", "2099-01-01T00:00:00Z"}});
  const char* saved = std::getenv("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after
  // setenv.
  const std::string previous = saved ? saved : "";
  ::setenv("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", fake.url().c_str(), 1);
  logging::CaptureLogs logs;
  auto creds = imds::fetch_credentials();
  ::setenv("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", previous.c_str(), 1);
  // The variable is set back before this assertion, since a failed ASSERT_ leaves the test at once
  // and later tests would still be directed to the fake.
  ASSERT_TRUE(creds) << creds.error().text();
  EXPECT_EQ(creds->session_token, "role-token");
  // Four characters of the key id are logged: ASIAROLEKEY appears as ASIA.
  EXPECT_TRUE(logs.contains("Fetched IMDS credentials (access_key_id=ASIA...)"));
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("ASIAROLEKEY"), std::string::npos) << line;
    EXPECT_EQ(line.find("role-secret"), std::string::npos) << line;
  }

  // With a null role the lookup of the profile name is answered with 404, so the fetch fails at
  // its first step and the error names that step.
  fake.control("imds", {{"role", nullptr}});
  ::setenv("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", fake.url().c_str(), 1);
  auto none = imds::fetch_credentials();
  ::setenv("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", previous.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "IMDS credentials unavailable: failed to fetch instance profile name: HTTP 404");
}

}  // namespace
}  // namespace velmora::ulvax_clients
