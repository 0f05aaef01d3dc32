/*
 * Tests the throttle gate alone and then the command client that uses it. Client tests share a
 * fixture whose ManualClock is handed to the client and whose CommandsServiceFake answers the
 * calls and records them. A test scripts replies with control() or fault(), calls the client, then
 * inspects the recorded calls, sleeps and log events. Moving the clock by hand brings credentials
 * to their refresh point or past their end without waiting.
 */
#include "ulvax_clients/velmora_command_client.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/commands_service_fake.h"
#include "support/temp_dir.h"
#include "system/local_time.h"

namespace velmora::ulvax_clients {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;

// ---- ThrottleGate ------------------------------------------------------------------------

TEST(ThrottleGate, BlocksDoubleUpToThirtySecondsAndOnlyWhenClosed) {
  system::ManualClock clock;
  ThrottleGate gate(clock);
  EXPECT_FALSE(gate.is_throttled());
  // The block doubles from one second: 1, 2, 4, 8, 16, and then 30 because 32 would exceed the
  // limit. Each pass ends with the block expired, so the next trip() counts as a new one.
  for (milliseconds expected : {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms}) {
    const auto before = clock.now();
    gate.trip();
    EXPECT_EQ(gate.blocked_until(), before + expected);
    EXPECT_TRUE(gate.is_throttled());
    // A second trip while open changes nothing.
    gate.trip();
    EXPECT_EQ(gate.blocked_until(), before + expected);
    // Advancing by exactly the block's length is enough: at blocked_until itself the gate no
    // longer throttles. It still remembers its backoff, so the next trip blocks for longer.
    clock.advance(expected);
    EXPECT_FALSE(gate.is_throttled());  // half-open
  }
  // Only reset() brings the backoff back to one second here; the passing of time did not.
  gate.reset();
  EXPECT_EQ(gate.blocked_until(), std::nullopt);
  EXPECT_EQ(gate.backoff(), 1000ms);
}

TEST(ThrottleGate, WaitsTheRemainingTimePlusAtMostAQuarter) {
  system::ManualClock clock;
  ThrottleGate gate(clock);
  // A gate that was never tripped must not sleep at all.
  gate.wait_if_throttled();
  EXPECT_TRUE(clock.sleeps().empty());
  gate.trip();  // 1 s block
  clock.advance(200ms);
  // 800 ms of the 1000 ms block remain, and up to a quarter of that, 200 ms, may be added. The
  // sleep therefore lies from 800 ms up to but not including 1000 ms.
  gate.wait_if_throttled();
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_GE(clock.sleeps()[0], 800ms);
  EXPECT_LT(clock.sleeps()[0], 1000ms);
}

// The clock stands still, so whichever thread trips first closes the gate for one second and the
// other seven find it closed. Were each trip counted, eight parallel failures would push the
// backoff straight to its limit.
TEST(ThrottleGate, ThreadsTrippingTogetherDoubleTheBackoffOnce) {
  system::ManualClock clock;
  ThrottleGate gate(clock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&gate] { gate.trip(); });
  // All trips must have finished before the gate is read.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(gate.backoff(), 2000ms);
  EXPECT_EQ(gate.blocked_until(), clock.now() + 1000ms);
}

// ---- VelmoraCommandClient against the stand-in ---------------------------------------------

const Credentials kUser{"us-east-1", "qrn:user/u",
                        CredentialMode{CredentialMode::IamUser{"AKUSER", "user-secret"}}};

// GoogleTest builds a new fixture for each test, so recorded calls, scripted faults and clock time
// do not carry over.
class CommandClientTest : public ::testing::Test {
 protected:
  // Registers the key pair that kUser signs with. A test that uses a session file registers its
  // own keys.
  CommandClientTest() { fake.add_key("AKUSER", "user-secret"); }

  // Uses EXPECT_ because ASSERT_ cannot be used in a function that returns a value. If creation
  // fails, the caller gets a null pointer.
  std::shared_ptr<VelmoraCommandClient> make(const Credentials& creds = kUser) {
    auto client =
        VelmoraCommandClient::create(creds, false, false, fake.url(), 10s, std::nullopt, clock);
    EXPECT_TRUE(client) << client.error().text();
    return client ? *client : nullptr;
  }

  // Key ids in call order, which shows at which call the client changed credentials. Calls
  // recorded without a key id are left out.
  std::vector<std::string> keys_used() const {
    std::vector<std::string> keys;
    for (const json& call : fake.calls()) {
      if (!call["access_key_id"].is_null())
        keys.push_back(call["access_key_id"]);
    }
    return keys;
  }

  system::ManualClock clock;
  testing::CommandsServiceFake fake;
};

TEST_F(CommandClientTest, SixThrottledRepliesGiveSixCallsAndFiveWarnings) {
  auto client = make();
  // The fault covers six calls: the first attempt and five retries. The body is empty, so status
  // 429 alone must be enough to recognise a throttle.
  fake.fault("PollHostCommand", {{"status", 429}, {"body", ""}}, 6);
  logging::CaptureLogs logs;
  auto poll = client->poll_host_command("h");
  ASSERT_FALSE(poll);
  EXPECT_TRUE(poll.error().is_throttle());
  EXPECT_EQ(poll.error().text(), "Velmora command service error: Throttled: Rate exceeded");
  EXPECT_EQ(fake.calls().size(), 6u);

  // The sixth failure is returned instead of retried, so it logs no warning. The first two event
  // fields, joined by a slash, give the attempt and the limit.
  std::vector<std::string> attempts;
  for (const logging::Event& e : logs.events()) {
    if (e.message != "Request throttled, tripping gate and retrying")
      continue;
    EXPECT_EQ(e.level, logging::Level::Warn);
    attempts.push_back(e.fields.at(0).value + "/" + e.fields.at(1).value);
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"1/5", "2/5", "3/5", "4/5", "5/5"}));

  // Each sleep covers the full block plus less than a quarter more, so the first lies between 1000
  // and 1250 ms. The sixth failure adds no sleep.
  const std::vector<milliseconds> blocks{1000ms, 2000ms, 4000ms, 8000ms, 16000ms};
  ASSERT_EQ(clock.sleeps().size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_GE(clock.sleeps()[i], blocks[i]);
    EXPECT_LT(clock.sleeps()[i], blocks[i] * 5 / 4);
  }
  // The gate stays half-open after the last failure; the next trip blocks for 30 seconds.
  const auto before = clock.now();
  client->throttle_gate()->trip();
  EXPECT_EQ(client->throttle_gate()->blocked_until(), before + 30s);
}

TEST_F(CommandClientTest, SuccessAfterAThrottleResetsTheGate) {
  auto client = make();
  // Here the throttle is recognised by the error type in the body, not by the status. The part
  // before '#' is ignored. Without a count the fault applies to one call, so the retry succeeds.
  fake.fault("PollHostCommand", {{"status", 400}, {"body", R"({"__type":"a#Throttling"})"}});
  auto poll = client->poll_host_command("h");
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(client->throttle_gate()->blocked_until(), std::nullopt);
  EXPECT_EQ(client->throttle_gate()->backoff(), 1000ms);
}

TEST_F(CommandClientTest, OtherErrorsAreReturnedAtOnce) {
  auto client = make();
  // A server error is no throttle, so it comes back after a single call and the caller decides
  // whether to try again.
  fake.fault("PollHostCommand", {{"status", 500}, {"body", R"({"__type":"ServerException"})"}});
  auto poll = client->poll_host_command("h");
  ASSERT_FALSE(poll);
  EXPECT_FALSE(poll.error().is_throttle());
  EXPECT_EQ(poll.error().text(),
            "Velmora command service error: ServerException: HTTP 500 [type=ServerException]: "
            R"({"__type":"ServerException"})");
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(CommandClientTest, AFailedCallLeavesTheClientUsable) {
  auto client = make();
  logging::CaptureLogs logs;
  // An exception thrown inside the callback must not escape call(). It is logged and returned as a
  // Service error, and the poll below shows that nothing was left locked or broken.
  auto failed =
      client->call<int>([](const commands::Client&) -> std::expected<int, commands::Error> {
        throw std::bad_alloc();
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), VelmoraClientError::Kind::Service);
  EXPECT_TRUE(logs.contains("Velmora command client call failed"));
  auto poll = client->poll_host_command("h");
  EXPECT_TRUE(poll) << poll.error().text();
  EXPECT_EQ(client->agent_version(), "2.1.0-9745926189");
}

TEST_F(CommandClientTest, ConvertsRepliesToTheAgentsRecords) {
  auto client = make();
  EXPECT_EQ(client->region(), "us-east-1");
  EXPECT_EQ(client->agent_version(), "2.1.0-9745926189");
  // An expected equals a plain value only if it holds one, so this also checks that the call
  // succeeded. With nothing scripted, the reply means no command is waiting.
  EXPECT_EQ(client->poll_host_command("h"), std::nullopt);
  // The reply names its fields differently and in another order than HostCommand, and Nonce has no
  // place in the record.
  fake.control("commands", {{"HostCommandIdentifier", "hc"},
                            {"HostIdentifier", "h"},
                            {"DeploymentExecutionId", "d"},
                            {"CommandName", "Install"},
                            {"Nonce", 42}});
  EXPECT_EQ(client->poll_host_command("h"), (HostCommand{"h", "hc", "d", "Install"}));

  // Succeeded and Failed keep their meaning. Pending and a missing status both become InProgress,
  // so neither is taken for a final answer.
  for (const auto& [reply, status] :
       std::vector<std::pair<json, AckStatus>>{{"Succeeded", AckStatus::Succeeded},
                                               {"Failed", AckStatus::Failed},
                                               {"Pending", AckStatus::InProgress},
                                               {nullptr, AckStatus::InProgress}}) {
    fake.control("ack_status", {{"status", reply}});
    EXPECT_EQ(client->put_host_command_acknowledgement("hc", R"({"a":1})"), status) << reply;
  }

  // Parts that the reply lacks become empty strings, not errors: first a system without an
  // envelope, then an envelope without a system. VariantId is dropped.
  fake.control("specifications",
               {{"DeploymentExecutionId", "d"}, {"reply", {{"DeploymentSystem", "Velmora"}}}});
  EXPECT_EQ(client->get_deployment_specification("d", "h"),
            (DeploymentSpecification{"Velmora", "", ""}));
  fake.control("specifications", json::parse(R"({"DeploymentExecutionId":"d","reply":{
      "DeploymentSpecification":{"GenericEnvelope":{"Format":"PKCS7/JSON","Payload":"p"},
                                 "VariantId":"v"}}})"));
  EXPECT_EQ(client->get_deployment_specification("d", "h"),
            (DeploymentSpecification{"", "PKCS7/JSON", "p"}));

  // The first three are sent unchanged, while "Error" and "failed" are both sent as Failed.
  for (std::string status : {"Succeeded", "Pending", "InProgress", "Error", "failed"}) {
    ASSERT_TRUE(client->put_host_command_complete("hc", status, "{}"));
  }
  std::vector<std::string> sent;
  for (const json& call : fake.calls()) {
    if (call["operation"] == "PutHostCommandComplete") {
      sent.push_back(call["request"]["CommandStatus"]);
      EXPECT_EQ(call["request"]["Diagnostics"], (json{{"Format", "JSON"}, {"Payload", "{}"}}));
    }
    if (call["operation"] == "PutHostCommandAcknowledgement") {
      // Compares the raw body, so field order matters. The payload is a string that holds JSON,
      // hence its inner quotes are escaped.
      EXPECT_EQ(
          call["body"],
          R"({"HostCommandIdentifier":"hc","Diagnostics":{"Format":"JSON","Payload":"{\"a\":1}"}})");
    }
  }
  EXPECT_EQ(sent,
            (std::vector<std::string>{"Succeeded", "Pending", "InProgress", "Failed", "Failed"}));
}

TEST_F(CommandClientTest, UserCredentialsAreNeverRefreshed) {
  auto client = make();
  logging::CaptureLogs logs;
  // A year is far beyond the life of the other modes, yet user keys have no expiry that could
  // start a refresh.
  clock.advance(std::chrono::hours(24 * 365));
  ASSERT_TRUE(client->poll_host_command("h"));
  EXPECT_FALSE(logs.contains("Refreshing credentials"));
}

TEST_F(CommandClientTest, SessionCredentialsAreReadAgainNearTheirEnd) {
  testing::TempDir dir;
  const auto file = dir.write("creds",
                              "[default]\nulvax_access_key_id=ASIA1\nulvax_secret_access_key=s1\n"
                              "ulvax_session_token=t1\n");
  // Both key sets are known to the fake, so a call succeeds with either and keys_used() tells
  // which one was sent.
  fake.add_key("ASIA1", "s1", "t1");
  fake.add_key("ASIA2", "s2", "t2");
  const Credentials session{"us-east-1", "qrn:session/s",
                            CredentialMode{CredentialMode::IamSession{file}}};
  auto client = make(session);
  logging::CaptureLogs logs;
  ASSERT_TRUE(client->poll_host_command("h"));
  // Rewriting the file has no effect yet, because the client keeps the keys it loaded until they
  // come close to their end.
  dir.write("creds",
            "[default]\nulvax_access_key_id=ASIA2\nulvax_secret_access_key=s2\n"
            "ulvax_session_token=t2\n");
  clock.advance(1499s);  // 301 s of the 1800 left: still fresh
  ASSERT_TRUE(client->poll_host_command("h"));
  // 1501 s have now passed and 299 s remain, which is under the five-minute margin, so the next
  // call reads the file again.
  clock.advance(2s);
  ASSERT_TRUE(client->poll_host_command("h"));
  EXPECT_EQ(keys_used(), (std::vector<std::string>{"ASIA1", "ASIA1", "ASIA2"}));
  EXPECT_TRUE(logs.contains("Refreshing credentials (near expiry) mode=IamSession"));

  // A refresh that fails while the credentials still hold is only a warning ...
  std::filesystem::remove(file);
  // The last refresh started a new life of 1800 s. After 1501 s a refresh is due again, but the
  // file is gone and the current keys have 299 s left.
  clock.advance(1501s);
  ASSERT_TRUE(client->poll_host_command("h"));
  EXPECT_TRUE(logs.contains("Credential refresh failed, using existing credentials"));
  // ... and the operation's failure once they have run out.
  clock.advance(300s);
  // 1801 s after the last refresh the keys are past their end, so there is nothing left to fall
  // back on.
  auto expired = client->poll_host_command("h");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), VelmoraClientError::Kind::FileCredentials);
  EXPECT_EQ(expired.error().text(),
            "Failed to load file credentials: Credentials file not found: " + file.string());

  for (const std::string& line : logs.lines()) {
    // The leading '=' looks for the secret as a logged field value. Strings as short as "s1" could
    // turn up by chance in a path or message.
    for (std::string_view secret : {"s1", "t1", "s2", "t2"}) {
      EXPECT_EQ(line.find(fmt::format("={}", secret)), std::string::npos) << line;
    }
  }
}

TEST_F(CommandClientTest, InstanceProfileCredentialsAreFetchedAndRefreshed) {
  // Formats the expiry from the manual wall clock, so it agrees with the time the client sees.
  // tm_year counts from 1900 and tm_mon from zero, hence the corrections.
  const auto in_two_minutes = [this] {
    const std::tm utc = system::to_utc_tm(clock.wall_now() + 120s);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  };
  fake.control("imds", {{"role", "web"},
                        {"AccessKeyId", "ASIAROLE1"},
                        {"SecretAccessKey", "role-secret-1"},
                        {"Token", "role-token-1"},
                        {"Expiration", in_two_minutes()}});
  const char* saved = std::getenv("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT");
  const std::string previous = saved ? saved : "";
  ::setenv("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", fake.url().c_str(), 1);

  logging::CaptureLogs logs;
  const Credentials profile{"us-east-1", "", CredentialMode{CredentialMode::InstanceProfile{}}};
  // Creating the client already fetches the first credentials, so the endpoint variable has to be
  // set before this line.
  auto client = make(profile);
  ASSERT_TRUE(client->poll_host_command("h"));
  fake.control("imds", {{"role", "web"},
                        {"AccessKeyId", "ASIAROLE2"},
                        {"SecretAccessKey", "role-secret-2"},
                        {"Token", "role-token-2"},
                        {"Expiration", "2099-01-01T00:00:00Z"}});
  // Stale at six minutes, not two; refreshed once fewer than five remain.
  clock.advance(59s);
  // The two-minute expiry was raised to 360 s. After 59 s there are 301 s left, so the first key
  // is used again.
  ASSERT_TRUE(client->poll_host_command("h"));
  clock.advance(2s);
  // After 61 s there are 299 s left, so this call fetches the second key before it is sent.
  ASSERT_TRUE(client->poll_host_command("h"));
  ::setenv("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", previous.c_str(), 1);

  EXPECT_EQ(keys_used(), (std::vector<std::string>{"ASIAROLE1", "ASIAROLE1", "ASIAROLE2"}));
  // The key id alone would not show that the secret was replaced along with it; a valid signature
  // does.
  for (const json& call : fake.calls()) {
    if (call["operation"] == "PollHostCommand") {
      EXPECT_TRUE(call["signature_ok"].get<bool>());
    }
  }
  EXPECT_TRUE(logs.contains("Loaded credentials from IMDS instance profile"));
  for (const std::string& line : logs.lines()) {
    // "ASIAROLE" matches either role key, while the four-character prefix that may be logged does
    // not trigger it.
    for (std::string_view secret : {"ASIAROLE", "role-secret", "role-token"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(CommandClientTest, ConstructionFailsWithoutFirstCredentials) {
  const Credentials session{"us-east-1", "q",
                            CredentialMode{CredentialMode::IamSession{"/nonexistent/creds"}}};
  // Calls create() directly, because make() would count the expected failure as a test failure. An
  // unreadable credentials file is reported here, not at the first call.
  auto client = VelmoraCommandClient::create(session, false, false, fake.url(), 10s, std::nullopt);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(),
            "Failed to load file credentials: Credentials file not found: /nonexistent/creds");

  // kUser needs no file, so the proxy's scheme is the only thing that can fail.
  auto bad_proxy = VelmoraCommandClient::create(kUser, false, false, fake.url(), 10s,
                                                std::string("ftp://proxy"));
  ASSERT_FALSE(bad_proxy);
  EXPECT_EQ(bad_proxy.error().kind(), VelmoraClientError::Kind::Service);
}

TEST(HostCommandJson, ReadsTheInjectedForm) {
  // This form uses snake_case names, unlike the service's replies. The unknown field "x" is
  // ignored.
  EXPECT_EQ(
      HostCommand::from_json(
          R"({"host_identifier":"h","host_command_identifier":"hc","deployment_execution_id":"d","command_name":"Install","x":1})"),
      (HostCommand{"h", "hc", "d", "Install"}));
  EXPECT_EQ(
      HostCommand::from_json(
          R"({"host_identifier":"h","host_command_identifier":"hc","deployment_execution_id":"d"})")
          .error(),
      "missing field `command_name`");
  // Valid JSON that is not an object must give an error too.
  EXPECT_FALSE(HostCommand::from_json("[]"));
}

}  // namespace
}  // namespace velmora::ulvax_clients
