/*
 * Checks request signing in four ways: whole signatures against fixed expected values, the
 * canonical forms of path and query, the refusal of unusable input, and a signed request sent over
 * HTTP to a fake service that verifies it. sign() gives back the headers to add, or an error, and
 * the caller has to append them to its own before sending. The expected signatures hold only for
 * the fixed time used with them; the wire test signs with the current time instead.
 */
#include "ulvax/sigv4.h"

#include <gtest/gtest.h>

#include "support/commands_service_fake.h"
#include "ulvax/http.h"

namespace ulvax::sigv4 {
namespace {

using namespace std::chrono_literals;

// 2026-03-20T14:05:09Z
const std::chrono::system_clock::time_point kTime =
    std::chrono::sys_days(std::chrono::year(2026) / 3 / 20) + 14h + 5min + 9s;

// Matches names by exact case and returns the first hit. The marker for a missing header lets one
// EXPECT_EQ tell absent from empty.
std::string header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name)
      return v;
  }
  return "<absent>";
}

// Expected values come from the independent implementation in tests/fakes/sigv4.py.
TEST(Sigv4Sign, MatchesTheIndependentImplementation) {
  const Credentials user{"AKIDEXAMPLE", "wJiejBTlvKCXP/J8GAMUQ", std::nullopt, std::nullopt, "t"};
  const Headers poll{{"content-type", "application/x-qzt-json-1.1"},
                     {"x-qzt-target", "VelmoraCommandService_v20141006.PollHostCommand"}};
  // The body enters the signature only through its SHA-256, which the caller computes.
  auto added = sign({"POST", "https://velmora-commands.us-east-1.ulvaxapis.com", poll,
                     sha256_hex(R"({"HostIdentifier":"h-1"})")},
                    {"us-east-1", "velmora-commands", user, kTime});
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(header(*added, "x-qzt-date"), "20260320T140509Z");
  EXPECT_EQ(header(*added, "x-qzt-security-token"), "<absent>");
  // The signed names are in alphabetical order and include host, which poll does not contain and
  // which has to come from the URL.
  EXPECT_EQ(header(*added, "authorization"),
            "ULVAX4-HMAC-SHA256 "
            "Credential=AKIDEXAMPLE/20260320/us-east-1/velmora-commands/ulvax4_request, "
            "SignedHeaders=content-type;host;x-qzt-content-sha256;x-qzt-date;x-qzt-target, "
            "Signature=ad66abb98e49be78936d63fabd390150810ab74cfed1a6c1d235abb8d4fe2678");

  Credentials session = user;
  session.session_token = "SESSIONTOKEN";
  const Headers none;
  // The port, the partly encoded path and the unsorted query all feed the signature, so a change
  // in how any of them is made canonical shows up here.
  added = sign({"GET", "http://127.0.0.1:8080/my-bucket/dir/a%20b+c.zip?versionId=v%2F1&b=2", none,
                sha256_hex("")},
               {"eu-west-1", "bluvo", session, kTime});
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(header(*added, "x-qzt-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(header(*added, "x-qzt-security-token"), "SESSIONTOKEN");
  // The session token header is among the signed names, so the token cannot be dropped or swapped
  // without breaking the signature.
  EXPECT_EQ(header(*added, "authorization"),
            "ULVAX4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260320/eu-west-1/bluvo/ulvax4_request, "
            "SignedHeaders=host;x-qzt-content-sha256;x-qzt-date;x-qzt-security-token, "
            "Signature=a03d19352b5342b0cd9f7e425bb7ca8166bb677540196f9b28b2efd3444b1ea7");
}

TEST(Sigv4Sign, CanonicalFormsEncodeOnceAndSortQueries) {
  EXPECT_EQ(canonical_uri(""), "/");
  // %41 becomes A because letters need no encoding, while %2F stays as it is, since a bare slash
  // would split the segment in two.
  EXPECT_EQ(canonical_uri("/a b/%41%2Fc/~x"), "/a%20b/A%2Fc/~x");
  // Pairs are sorted by name and then by value, so a=y precedes a=z; a name without a value gains
  // an equals sign.
  EXPECT_EQ(canonical_query("b=2&a=z&a=y&flag"), "a=y&a=z&b=2&flag=");
  // Encoding the value a second time would give v%252F1.
  EXPECT_EQ(canonical_query("versionId=v%2F1"), "versionId=v%2F1");
  // Works on bytes: the two bytes of the accented letter are encoded separately, a space becomes
  // %20 and a literal plus %2B.
  EXPECT_EQ(uri_encode("\xc3\xa9 +"), "%C3%A9%20%2B");
}

TEST(Sigv4Sign, RejectsWhatCannotBeSigned) {
  const Credentials creds{"AK", "SK", std::nullopt, std::nullopt, "t"};
  const Credentials empty{"", "", std::nullopt, std::nullopt, "t"};
  const Headers bad{{"x-agent", "a\nb"}};
  const Headers ok;
  // Each call has a single defect, in this order: the URL, the empty keys, the empty region and
  // the line break in a header value.
  EXPECT_FALSE(sign({"POST", "not a url", ok, sha256_hex("")}, {"r", "s", creds, kTime}));
  EXPECT_FALSE(sign({"POST", "https://h", ok, sha256_hex("")}, {"r", "s", empty, kTime}));
  EXPECT_FALSE(sign({"POST", "https://h", ok, sha256_hex("")}, {"", "s", creds, kTime}));
  EXPECT_FALSE(sign({"POST", "https://h", bad, sha256_hex("")}, {"r", "s", creds, kTime}));
}

// A request signed here and sent over the wire is accepted by the stand-in's own check; the same
// request altered after signing is not.
TEST(Sigv4Sign, AcceptedOnTheWireAndRejectedWhenAltered) {
  velmora::testing::CommandsServiceFake fake;
  fake.add_key("AKUSER", "user-secret");
  const Credentials creds{"AKUSER", "user-secret", std::nullopt, std::nullopt, "t"};
  const std::string body = R"({"HostIdentifier":"h"})";
  Headers headers{{"content-type", "application/x-qzt-json-1.1"},
                  {"x-qzt-target", "VelmoraCommandService_v20141006.PollHostCommand"}};
  auto added = sign({"POST", fake.url(), headers, sha256_hex(body)},
                    {"us-east-1", "velmora-commands", creds, std::chrono::system_clock::now()});
  ASSERT_TRUE(added);
  // The original headers are covered by the signature too, so both sets must be sent together.
  headers.insert(headers.end(), added->begin(), added->end());

  HttpClientOptions options;
  options.timeout = 10s;
  const HttpClient http(std::move(options));
  struct Case {
    std::string name;
    std::string url;
    std::string body;
    long status;
  };
  // Every case reuses the headers signed once for the first one. A changed body no longer fits the
  // signed hash, and a changed path no longer fits the signed path.
  for (const Case& c : {Case{"as signed", fake.url(), body, 200},
                        Case{"body changed", fake.url(), R"({"HostIdentifier":"x"})", 403},
                        Case{"path changed", fake.url() + "/other", body, 403}}) {
    auto reply = http.send({"POST", c.url, headers, c.body});
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
  }
  // URL and body stay as signed here, so the 403 comes from the altered header value alone.
  Headers retargeted = headers;
  for (auto& [name, value] : retargeted) {
    if (name == "x-qzt-target")
      value = "VelmoraCommandService_v20141006.PutHostCommandComplete";
  }
  auto reply = http.send({"POST", fake.url(), retargeted, body});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
}

}  // namespace
}  // namespace ulvax::sigv4
