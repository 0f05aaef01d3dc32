/*
 * Fixes how parse_bundle_location sorts a text into a GitHub, Bluvo or local location. A text that
 * starts like one of the two remote kinds must fit that kind's form or it is refused with a
 * message showing the form. Other texts are taken as local paths. The fixture sets the GitHub web
 * and API bases through the environment before each test body, so the addresses and messages below
 * use those test hosts.
 */
#include "host_command/bundle_downloader/bundle_location.h"

#include <cstdlib>
#include <tuple>

#include <gtest/gtest.h>

namespace velmora::host_command {
namespace {

class ParseBundleLocation : public ::testing::Test {
 protected:
  // One base ends in a slash and the other does not. Both must work, and the messages expected
  // below show a single slash after either host.
  ParseBundleLocation() {
    setenv("VELMORA_GITHUB_WEB_URL", "https://web.test/", 1);
    setenv("VELMORA_GITHUB_API_URL", "https://api.test", 1);
  }
};

TEST_F(ParseBundleLocation, ReadsGitHubAddressesOfBothForms) {
  struct Case {
    std::string_view text;
    GitHubLocation expected;
  };
  // Every trailing ".git" is dropped, so "repo.git.git" gives "repo". The reference keeps its
  // inner slashes, as in "release/2.1", while doubled and final slashes are ignored. A "tree" with
  // nothing after it falls back to HEAD.
  for (const Case& c : {
           Case{"https://web.test/acct/repo", {"acct", "repo", "HEAD"}},
           Case{"https://web.test/acct/repo.git.git/tree/release/2.1",
                {"acct", "repo", "release/2.1"}},
           Case{"https://web.test//acct//repo/commit/abc123/", {"acct", "repo", "abc123"}},
           Case{"https://web.test/acct/repo/tree", {"acct", "repo", "HEAD"}},
           Case{"https://api.test/repos/acct/repo.git/tarball/v1/x", {"acct", "repo", "v1/x"}},
       }) {
    const auto parsed = parse_bundle_location(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    const auto* github = std::get_if<GitHubLocation>(&*parsed);
    ASSERT_NE(github, nullptr) << c.text;
    // Comparing tied fields needs no equality operator on GitHubLocation itself.
    EXPECT_EQ(std::tie(github->account, github->repository, github->reference),
              std::tie(c.expected.account, c.expected.repository, c.expected.reference))
        << c.text;
  }
}

// Only the first slash after the scheme separates, so the key keeps its own slashes.
TEST_F(ParseBundleLocation, SplitsObjectStoreLocationsAtTheFirstSlash) {
  const auto parsed = parse_bundle_location("bluvo://bucket/dir/key.zip");
  ASSERT_TRUE(parsed.has_value());
  const auto* bluvo = std::get_if<BluvoLocation>(&*parsed);
  ASSERT_NE(bluvo, nullptr);
  EXPECT_EQ(bluvo->bucket, "bucket");
  EXPECT_EQ(bluvo->key, "dir/key.zip");
}

// "http" in place of "https" and a single slash after "bluvo:" both miss the remote prefixes, so
// these texts become paths, unchanged, instead of errors.
TEST_F(ParseBundleLocation, AnythingElseIsALocalPath) {
  for (std::string_view text : {".", "/srv/bundle.tgz", "http://web.test/acct/repo", "bluvo:/x"}) {
    const auto parsed = parse_bundle_location(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_TRUE(std::holds_alternative<LocalLocation>(*parsed)) << text;
    EXPECT_EQ(std::get<LocalLocation>(*parsed).path, text);
  }
}

TEST_F(ParseBundleLocation, NamesTheExpectedFormOfTheKindThatFailed) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // An empty bucket and an empty key are both refused. ".git" alone leaves no repository name once
  // the suffix is dropped. The API form needs a reference after "zipball", whereas a bare "tree"
  // in the web form is accepted.
  for (const Case& c : {
           Case{"bluvo://bucket",
                "invalid Bluvo location 'bluvo://bucket': expected bluvo://bucket/key"},
           Case{"bluvo:///key",
                "invalid Bluvo location 'bluvo:///key': expected bluvo://bucket/key"},
           Case{"bluvo://bucket/",
                "invalid Bluvo location 'bluvo://bucket/': expected bluvo://bucket/key"},
           Case{"https://web.test/acct",
                "invalid GitHub location 'https://web.test/acct': expected "
                "https://web.test/<account>/<repository>"},
           Case{"https://web.test/acct/.git",
                "invalid GitHub location 'https://web.test/acct/.git': expected "
                "https://web.test/<account>/<repository>"},
           Case{"https://api.test/repos/acct/repo/blob/main",
                "invalid GitHub location 'https://api.test/repos/acct/repo/blob/main': expected "
                "https://api.test/repos/<account>/<repository>/zipball/<ref>"},
           Case{"https://api.test/repos/acct/repo/zipball",
                "invalid GitHub location 'https://api.test/repos/acct/repo/zipball': expected "
                "https://api.test/repos/<account>/<repository>/zipball/<ref>"},
       }) {
    const auto parsed = parse_bundle_location(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora::host_command
