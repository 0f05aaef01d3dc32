/*
 * Drives a Client over HTTP against a fake commands service and checks both ends: what the caller
 * gets back and what the service recorded. A fixture test sets up keys, replies or faults on the
 * fake, builds a client aimed at its URL, makes calls, then reads the recorded calls for
 * signature, headers and body. A reply or fault has to be in place before the call meant to
 * receive it. The tests at the end use no fixture; they cover the builder's checks and calls that
 * fail without any service answering.
 */
#include "velmora-commands/client.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/commands_service_fake.h"

namespace velmora::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Has no session token, so requests signed with it must carry no security token header; kSession
// covers the opposite case.
const ulvax::Credentials kUser{"AKUSER", "user-secret", std::nullopt, std::nullopt, "velmora"};
const ulvax::Credentials kSession{"ASIASESSION", "session-secret", "session-token", std::nullopt,
                                  "velmora-file-credentials"};

// Padded base64, needed because a fault travels to the fake as JSON, and a JSON string cannot hold
// a raw byte such as 0xFF that one of the error bodies contains.
std::string base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Testing i + 2 against the size, rather than subtracting from the unsigned size, keeps inputs
  // shorter than three bytes from wrapping around.
  for (; i + 2 < bytes.size(); i += 3) {
    // The inner cast to unsigned char matters where char is signed: a byte like 0xC3 would
    // otherwise widen to a negative number and overwrite the bits of its neighbours.
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 16 |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                         static_cast<unsigned char>(bytes[i + 2]));
    // Cuts the 24 bits into four groups of six, highest first: "Man" is 0x4D616E, which splits
    // into 19, 22, 5 and 46, giving "TWFu".
    for (int shift : {18, 12, 6, 0})
      out += kAlphabet[(n >> shift) & 63];
  }
  // One or two bytes are left over here: "M" becomes "TQ==" and "Ma" becomes "TWE=". An input
  // whose length is a multiple of three skips this and gets no padding.
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 16);
    if (i + 1 < bytes.size())
      n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // The third group holds data only when a second leftover byte exists; otherwise padding takes
    // its place.
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// googletest builds a new fixture object for each test, so a test gets its own fake and cannot see
// faults queued by another.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    fake.add_key(kUser.access_key_id, kUser.secret_access_key);
    fake.add_key(kSession.access_key_id, kSession.secret_access_key, kSession.session_token);
  }

  // Uses EXPECT because googletest's ASSERT macros return without a value and so cannot appear in
  // a function that returns a Client. The long default timeout keeps slow machines from failing
  // tests that are not about timing.
  Client client(const ulvax::Credentials& creds = kUser, bool auth_policy = false,
                std::chrono::milliseconds timeout = 10s) {
    auto built = Client::builder()
                     .region("us-east-1")
                     .credentials(creds)
                     .endpoint(fake.url())
                     .agent_version("2.1.0-test")
                     .enable_auth_policy(auth_policy)
                     .http_read_timeout(timeout)
                     .build();
    EXPECT_TRUE(built);
    return std::move(*built);
  }

  // As a fixture member it outlives the clients created in a test body, which are destroyed when
  // the body ends.
  velmora::testing::CommandsServiceFake fake;
};

TEST_F(ClientTest, EveryOperationIsSignedAndAcceptedForUserAndSessionCredentials) {
  for (const ulvax::Credentials* creds : {&kUser, &kSession}) {
    // The second pass must start with an empty call log, since the checks below expect exactly
    // five calls and index them from zero. Both keys are registered again so that the pass does
    // not rely on them surviving the reset.
    fake.control("reset", json::object());
    fake.add_key(kUser.access_key_id, kUser.secret_access_key);
    fake.add_key(kSession.access_key_id, kSession.secret_access_key, kSession.session_token);
    fake.control("commands", {{"HostCommandIdentifier", "hc-1"},
                              {"HostIdentifier", "h-1"},
                              {"DeploymentExecutionId", "d-1"},
                              {"CommandName", "Install"},
                              {"Nonce", 3}});
    // Keyed by the same deployment id as the queued command, so the two requests below follow one
    // deployment from poll to specification.
    fake.control("specifications",
                 {{"DeploymentExecutionId", "d-1"},
                  {"reply",
                   {{"DeploymentSystem", "Velmora"},
                    {"DeploymentSpecification",
                     {{"GenericEnvelope", {{"Format", "TEXT/JSON"}, {"Payload", "{}"}}}}}}}});
    Client c = client(*creds);

    // The order of these five operations fixes the indexes used on the recorded calls further
    // down: poll is 0 and complete is 3.
    auto poll = c.poll_host_command("h-1");
    ASSERT_TRUE(poll) << poll.error().text();
    // The extra parentheses stop the preprocessor from splitting the braced initialiser into
    // several macro arguments at its commas.
    EXPECT_EQ(poll->host_command, (types::HostCommandInstance{"hc-1", "h-1", "d-1", "Install", 3}));
    auto spec = c.get_deployment_specification("d-1", "h-1");
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(spec->deployment_system, "Velmora");
    auto ack = c.put_host_command_acknowledgement("hc-1", types::Envelope{"JSON", "{}"});
    ASSERT_TRUE(ack) << ack.error().text();
    EXPECT_EQ(ack->command_status, "InProgress");
    EXPECT_TRUE(c.put_host_command_complete("hc-1", types::CommandStatus::Succeeded, std::nullopt));
    EXPECT_TRUE(c.post_host_command_update("hc-1", std::nullopt, std::nullopt));

    const json calls = fake.calls();
    // Has to be fatal, because the indexed checks after the loop assume the entries exist.
    ASSERT_EQ(calls.size(), 5u);
    for (const json& call : calls) {
      EXPECT_TRUE(call["signature_ok"].get<bool>()) << call["reason"];
      EXPECT_EQ(call["access_key_id"], creds->access_key_id);
      EXPECT_EQ(call["service"], "velmora-commands");
      EXPECT_EQ(call["headers"]["content-type"], "application/x-qzt-json-1.1");
      EXPECT_EQ(call["headers"]["x-qzt-velmora-agent-version"], "2.1.0-test");
      // Compares two booleans, so the test fails both when a session token is not sent and when a
      // token header appears for plain user keys.
      EXPECT_EQ(call["headers"].contains("x-qzt-security-token"), creds->session_token.has_value());
    }
    EXPECT_EQ(calls[0]["headers"]["x-qzt-target"],
              "VelmoraCommandService_v20141006.PollHostCommand");
    EXPECT_EQ(calls[0]["body"], R"({"HostIdentifier":"h-1"})");
    // Compares raw text, which pins field order and compact form and shows that the absent
    // diagnostics are left out instead of being sent as null.
    EXPECT_EQ(calls[3]["body"], R"({"HostCommandIdentifier":"hc-1","CommandStatus":"Succeeded"})");
  }
}

// Turning on the auth policy changes two names at once: the signing service gains "-secure", and
// the target prefix loses its version suffix.
TEST_F(ClientTest, TheSecureVariantSignsAndTargetsItsOwnNames) {
  Client c = client(kUser, true);
  EXPECT_EQ(c.signing_name(), "velmora-commands-secure");
  ASSERT_TRUE(c.poll_host_command("h"));
  const json call = fake.calls()[0];
  EXPECT_EQ(call["service"], "velmora-commands-secure");
  EXPECT_EQ(call["headers"]["x-qzt-target"], "VelmoraCommandService.PollHostCommand");
}

TEST_F(ClientTest, UnknownKeysAreRejectedByTheService) {
  // Never registered with the fake, unlike the fixture's two keys, so the refusal comes from the
  // service and reaches the caller as an ordinary Http error.
  const ulvax::Credentials stranger{"AKSTRANGER", "x", std::nullopt, std::nullopt, "t"};
  auto poll = client(stranger).poll_host_command("h");
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().kind(), ErrorKind::Http);
  EXPECT_EQ(poll.error().message(), "unknown access key");
}

TEST_F(ClientTest, ErrorRepliesDecodeByTheRules) {
  // The two-byte "é" occupies bytes 512 and 513, so a cut at 512 would split it. The expected text
  // therefore ends after 511 bytes.
  const std::string long_body = std::string(511, 'x') + "\xC3\xA9" + std::string(100, 'y');
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // Its keys are already in sorted order, so writing the parsed JSON out again gives the same text
  // and the expected prefix can be taken from the body itself.
  const std::string long_json =
      R"({"__type":"ClientException","x":")" + std::string(600, 'x') + "\"}";
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string message;
  };
  // Status 429 gives Throttled whatever the body holds. Otherwise the type is matched
  // case-sensitively after dropping everything up to "#" and from ":" on, while "rate exceeded" in
  // a message counts in either case. A "message" that is present but not a string blocks the
  // fallback to "Message", so the body is quoted instead. Quoted JSON is the parsed value written
  // out again, which is why that case expects its keys in sorted order.
  const std::vector<Case> cases = {
      {429, R"({"message":"Slow down"})", ErrorKind::Throttled, "Slow down"},
      {429, "", ErrorKind::Throttled, "Rate exceeded"},
      {429, "<html>busy</html>", ErrorKind::Throttled, "Rate exceeded"},
      {429, R"({"__type":"ClientException","Message":"upper"})", ErrorKind::Throttled, "upper"},
      {400, R"({"__type":"com.ulvax#ThrottlingException:http://x/","message":"m"})",
       ErrorKind::Throttled, "m"},
      {400, R"({"__type":"ns#TooManyRequestsException"})", ErrorKind::Throttled,
       R"(HTTP 400 [type=TooManyRequestsException]: {"__type":"ns#TooManyRequestsException"})"},
      {400, R"({"__type":"Other","message":"Rate exceeded for host"})", ErrorKind::Throttled,
       "Rate exceeded for host"},
      {400, R"({"__type":"Other","message":"rate exceeded"})", ErrorKind::Throttled,
       "rate exceeded"},
      {400, R"({"__type":"Other","message":"bad input"})", ErrorKind::Http, "bad input"},
      {400, R"({"__type":"throttlingexception"})", ErrorKind::Http,
       R"(HTTP 400 [type=throttlingexception]: {"__type":"throttlingexception"})"},
      {400, R"({"__type":"ClientException"})", ErrorKind::ClientException,
       R"(HTTP 400 [type=ClientException]: {"__type":"ClientException"})"},
      {400, R"({"__type":"ClientException","message":5,"Message":"m"})", ErrorKind::ClientException,
       R"(HTTP 400 [type=ClientException]: {"Message":"m","__type":"ClientException","message":5})"},
      {500, R"({"__type":"x#ServerException","Message":"boom"})", ErrorKind::ServerException,
       "boom"},
      {503, R"({"message":"down"})", ErrorKind::Http, R"(HTTP 503: {"message":"down"})"},
      {400, R"({"__type":5})", ErrorKind::Http, R"(HTTP 400: {"__type":5})"},
      {404, "not found", ErrorKind::Http, "HTTP 404: not found"},
      {502, long_body, ErrorKind::Http, "HTTP 502: " + std::string(511, 'x')},
      {500, "bad \xff byte", ErrorKind::Http, "HTTP 500: bad \xEF\xBF\xBD byte"},
      // Too deep to walk safely: quoted as text, never as a crash.
      {500, deep, ErrorKind::Http, "HTTP 500: " + std::string(512, '[')},
      {500, long_json, ErrorKind::ClientException,
       "HTTP 500 [type=ClientException]: " + long_json.substr(0, 512)},
  };
  Client c = client();
  for (const Case& k : cases) {
    // Set again on every pass, directly before the poll that should receive it.
    fake.fault("PollHostCommand", {{"status", k.status}, {"body_base64", base64(k.body)}});
    auto poll = c.poll_host_command("h");
    ASSERT_FALSE(poll) << k.body;
    EXPECT_EQ(poll.error().kind(), k.kind) << k.status << " " << k.body;
    EXPECT_EQ(poll.error().message(), k.message) << k.status << " " << k.body;
  }
}

// Separates two failures: a reply that arrived whole but cannot be decoded is Deserialization,
// while one that is cut off, late or oversized is Network.
TEST_F(ClientTest, BrokenRepliesEndInTheirErrorKinds) {
  struct Case {
    std::string name;
    json fault;
    ErrorKind kind;
  };
  // The oversized body is one byte above the limit and all spaces. Parsing it would give
  // Deserialization, so the Network kind shows that the size check stopped it first.
  const std::vector<Case> cases = {
      {"malformed JSON", {{"status", 200}, {"body", "{not json"}}, ErrorKind::Deserialization},
      {"missing field",
       {{"status", 200}, {"body", R"({"HostCommand":{"HostCommandIdentifier":"x"}})"}},
       ErrorKind::Deserialization},
      {"truncated body", {{"truncate", true}}, ErrorKind::Network},
      {"connection reset", {{"reset", true}}, ErrorKind::Network},
      {"slower than the limit", {{"delay", 3}}, ErrorKind::Network},
      {"nested too deeply",
       {{"status", 200}, {"body", std::string(50000, '[') + std::string(50000, ']')}},
       ErrorKind::Deserialization},
      {"larger than any real reply",
       {{"status", 200}, {"body", std::string(kMaxReplyBytes + 1, ' ')}},
       ErrorKind::Network},
  };
  // The short read timeout makes the delayed reply fail quickly.
  Client c = client(kUser, false, 500ms);
  for (const Case& k : cases) {
    fake.fault("PollHostCommand", k.fault);
    auto poll = c.poll_host_command("h");
    ASSERT_FALSE(poll) << k.name;
    EXPECT_EQ(poll.error().kind(), k.kind) << k.name << ": " << poll.error().text();
  }
}

TEST_F(ClientTest, LargeDiagnosticsAreSignedAndAccepted) {
  const std::string payload(300 * 1024, 'd');
  auto ack =
      client(kSession).put_host_command_acknowledgement("hc", types::Envelope{"JSON", payload});
  ASSERT_TRUE(ack) << ack.error().text();
  const json call = fake.calls()[0];
  EXPECT_TRUE(call["signature_ok"].get<bool>()) << call["reason"];
  // Reads the body as the fake parsed it, so the 307200 payload bytes must survive both encoding
  // and decoding.
  EXPECT_EQ(call["request"]["Diagnostics"]["Payload"].get<std::string>().size(), payload.size());
}

TEST_F(ClientTest, AProxyWithoutSchemeCarriesEveryRequest) {
  // Nothing listens at the endpoint itself: only the proxy can answer.
  auto c = Client::builder()
               .region("us-east-1")
               .credentials(kUser)
               .endpoint("http://127.0.0.1:9")
               .proxy_uri(fmt::format("127.0.0.1:{}", fake.url().substr(fake.url().rfind(':') + 1)))
               .build();
  ASSERT_TRUE(c);
  auto poll = c->poll_host_command("h");
  ASSERT_TRUE(poll) << poll.error().text();
  const json call = fake.calls()[0];
  EXPECT_TRUE(call["proxied"].get<bool>());
  EXPECT_TRUE(call["signature_ok"].get<bool>()) << call["reason"];
}

TEST_F(ClientTest, CompletionSucceedsOnAny2xxBody) {
  // The same kind of body makes a poll fail with Deserialization; completion has no result to
  // decode, so the 2xx status alone decides.
  fake.fault("PutHostCommandComplete", {{"status", 202}, {"body", "not json at all"}});
  EXPECT_TRUE(client().put_host_command_complete("hc", types::CommandStatus::Failed, std::nullopt));
}

TEST(ClientBuild, ChecksItsSettings) {
  // Both settings are missing here, so this also pins that region is checked before credentials.
  EXPECT_EQ(Client::builder().build().error(), Error(ErrorKind::Build, "region is required"));
  EXPECT_EQ(Client::builder().region("r").build().error(),
            Error(ErrorKind::Build, "credentials are required"));
  EXPECT_EQ(Client::builder()
                .region("r")
                .credentials(kUser)
                .proxy_uri("ftp://p:1")
                .build()
                .error()
                .kind(),
            ErrorKind::Build);
  auto proxied = Client::builder().region("r").credentials(kUser).proxy_uri("proxy:3128").build();
  EXPECT_TRUE(proxied);

  // Must exist before build() runs, because the line it looks for is logged while the client is
  // being built.
  logging::CaptureLogs logs;
  auto c = Client::builder().region("us-east-1").credentials(kUser).use_fips(true).build();
  ASSERT_TRUE(c);
  // No endpoint was given, so this one is derived from the region and the FIPS flag.
  EXPECT_EQ(c->endpoint(), "https://velmora-commands-fips.us-east-1.ulvaxapis.com");
  EXPECT_EQ(c->target_prefix(), "VelmoraCommandService_v20141006");
  EXPECT_TRUE(logs.contains("Velmora command client configured"));
  EXPECT_TRUE(logs.contains("use_fips=true"));
}

TEST(ClientCall, FailsBeforeSendingWhatCannotBeSent) {
  auto bad_version = Client::builder()
                         .region("r")
                         .credentials(kUser)
                         .endpoint("http://127.0.0.1:9")
                         .agent_version("1.0\x01")
                         .build();
  ASSERT_TRUE(bad_version);
  // The builder accepts the control character, which only matters once the version goes into a
  // request header. The Build kind, not Network, shows that no connection was tried.
  EXPECT_EQ(bad_version->poll_host_command("h").error().kind(), ErrorKind::Build);

  // Neither endpoint is rejected by build(): text that is not a URL and a port with no listener
  // both surface as Network on the first call.
  for (std::string endpoint : {"not a url", "http://127.0.0.1:9"}) {
    auto c = Client::builder().region("r").credentials(kUser).endpoint(endpoint).build();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->poll_host_command("h").error().kind(), ErrorKind::Network) << endpoint;
  }
}

}  // namespace
}  // namespace velmora::commands
