/*
 * Runs the HostCommandPoller loop against a scripted client, a processor that can be held, and a
 * manual clock whose recorded sleeps stand for the loop's pauses. A test queues poll answers,
 * calls start(), which returns once the shared shutdown flag is set and the wait for running
 * commands ends, and then compares pauses, log lines and calls. Commands run on threads of their
 * own, so tests wait on the processor before reading what it recorded. The last test checks the
 * thread pool alone with the real clock.
 */
#include "command_poller/host_command_poller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "logging/log.h"
#include "runtime/fake_command_service.h"
#include "support/temp_dir.h"
#include "system/clock.h"
#include "system/random.h"
#include "system/secure_files.h"

namespace velmora::command_poller {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::HostCommand;
using PollResult = std::expected<std::optional<HostCommand>, runtime::VelmoraClientError>;

// The part after the slash is the short form of the same host; a command addressed to "i-1" is
// accepted too.
constexpr std::string_view kHost = "arn:host/i-1";

// The defaults describe a command meant for this host, so a test overrides only the field it wants
// to be wrong.
HostCommand command(std::string id, std::string host = std::string(kHost),
                    std::string name = "ApplicationStart") {
  return HostCommand{std::move(host), std::move(id), "dx-" + id, std::move(name)};
}

// Answers polls from a script; once the script is spent it sets the shutdown flag.
class FakePollingClient final : public PollingClient {
 public:
  // The flag must be the one the poller watches, since setting it is how a script ends the loop.
  // The clock is held by reference and has to outlive the client.
  FakePollingClient(std::shared_ptr<std::atomic<bool>> shutdown, system::ManualClock& clock)
      : shutdown_(std::move(shutdown)), clock_(clock) {}

  // The duration is added to the clock while the poll is answered, which imitates a slow request
  // without real waiting.
  void answer(PollResult result, std::chrono::milliseconds takes = 0ms) {
    script_.push_back({std::move(result), takes});
  }

  PollResult poll_host_command(const std::string& host_identifier) override {
    EXPECT_EQ(host_identifier, kHost);
    // Leaves a mark in the service's call list, so a test can tell whether another call came
    // before or after a poll.
    service.put_host_command_acknowledgement("poll", "");
    ++polls;
    // The poll after the last answer still counts as an idle one and therefore adds a pause of its
    // own: two scripted answers give three pauses.
    if (script_.empty()) {
      shutdown_->store(true);
      return std::nullopt;
    }
    auto [result, takes] = std::move(script_.front());
    script_.pop_front();
    clock_.advance(takes);
    // Raises the flag along with the last answer, so no idle poll follows and the pauses belong to
    // the scripted answers alone.
    if (script_.empty() && stop_when_spent) {
      shutdown_->store(true);
    }
    return result;
  }
  bool is_throttled() const override { return throttled; }
  std::expected<runtime::DeploymentSpecification, runtime::VelmoraClientError>
  get_deployment_specification(const std::string& id, const std::string& host) override {
    return service.get_deployment_specification(id, host);
  }
  std::expected<runtime::AckStatus, runtime::VelmoraClientError> put_host_command_acknowledgement(
      const std::string& id, const std::string& diagnostics) override {
    return service.put_host_command_acknowledgement(id, diagnostics);
  }
  std::expected<void, runtime::VelmoraClientError> put_host_command_complete(
      const std::string& id, const std::string& status, const std::string& diagnostics) override {
    return service.put_host_command_complete(id, status, diagnostics);
  }

  runtime::testing::FakeCommandService service;
  bool throttled = false;
  bool stop_when_spent = false;
  // Includes the final poll that finds the script empty.
  int polls = 0;

 private:
  std::shared_ptr<std::atomic<bool>> shutdown_;
  system::ManualClock& clock_;
  std::deque<std::pair<PollResult, std::chrono::milliseconds>> script_;
};

// Records each command; holds it running until released.
class FakeProcessor final : public runtime::HostCommandProcessor {
 public:
  // The id is recorded before the wait, so processed() also lists commands that are still held.
  // The method is const in the interface, which is why the state it changes is mutable.
  std::expected<void, runtime::CommandProcessorError> process(const HostCommand& c) const override {
    std::unique_lock lock(mu_);
    processed_.push_back(c.host_command_identifier);
    ++running_;
    cv_.notify_all();
    // Waiting gives up the mutex, so other commands can enter and the test can call release().
    cv_.wait(lock, [&] { return released_; });
    --running_;
    cv_.notify_all();
    // The outcome is decided after running_ has dropped, so a failing or throwing command still
    // lets wait_until_idle return.
    if (throw_) {
      throw std::runtime_error("boom");
    }
    if (fail_) {
      return std::unexpected(runtime::CommandProcessorError(
          runtime::CommandProcessorError::Kind::DeploymentSystemMismatch, "Other"));
    }
    return {};
  }

  // Call it before start(); a command that has already passed the wait is not stopped by it.
  void hold() {
    std::lock_guard lock(mu_);
    released_ = false;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  void throw_instead() {
    std::lock_guard lock(mu_);
    throw_ = true;
  }
  void wait_until_idle() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  // Waits for exactly n, so it would block for good if the count settled on another number.
  void wait_for_running(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == n; });
  }
  void wait_for_processed(std::size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return processed_.size() == n; });
  }
  std::vector<std::string> processed() const {
    std::lock_guard lock(mu_);
    return processed_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> processed_;
  mutable int running_ = 0;
  bool released_ = true;
  bool fail_ = false;
  bool throw_ = false;
};

class PollerTest : public ::testing::Test {
 protected:
  // A test may end with commands still held. They must be let go and must leave process() before
  // the fixture's members are destroyed.
  ~PollerTest() override {
    processor_->release();
    processor_->wait_until_idle();
  }

  HostCommandPoller make_poller() {
    auto tracker = std::make_shared<runtime::FileBasedDeploymentTracker>(
        tmp_ / "ongoing", runtime::FileBasedDeploymentTracker::kDefaultStaleAge,
        std::make_shared<system::WindowsFileOperations>(), false, clock_);
    HostCommandPoller poller(client_, processor_, tracker, std::string(kHost), shutdown_, clock_);
    // The interval of 5 s is the idle pause the tests expect, and the 1 s timeout keeps the wait
    // for held commands to ten steps.
    poller.with_poll_interval(5s).with_shutdown_timeout(1s).with_random_source(random_);
    return poller;
  }

  // A poller with an injected Install command waiting in its inject directory.
  HostCommandPoller injecting_poller() {
    tmp_.write("pid/.injected-command.json",
               R"({"host_identifier":"h","host_command_identifier":"hc-inj",)"
               R"("deployment_execution_id":"dx-9","command_name":"Install"})");
    HostCommandPoller poller = make_poller();
    poller.with_inject_dir(tmp_ / "pid");
    return poller;
  }

  // The pauses of the loop, without the 100 ms steps of the shutdown wait.
  std::vector<std::chrono::milliseconds> pauses() const {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : clock_.sleeps()) {
      // The filter goes by length alone, so a loop pause of exactly 100 ms would be dropped as
      // well; the intervals in these tests are counted in seconds.
      if (d != 100ms) {
        out.push_back(d);
      }
    }
    return out;
  }

  velmora::testing::TempDir tmp_;
  system::ManualClock clock_;
  // Draws 0 unless a test scripts it: the longest pause of each back-off step.
  system::ScriptedRandom random_{{0}};
  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FakePollingClient> client_ =
      std::make_shared<FakePollingClient>(shutdown_, clock_);
  std::shared_ptr<FakeProcessor> processor_ = std::make_shared<FakeProcessor>();
};

TEST_F(PollerTest, IdlePollsOncePerInterval) {
  client_->answer(std::nullopt);
  client_->answer(std::nullopt);
  logging::CaptureLogs logs;
  make_poller().start();
  // Two scripted idle answers plus the poll that ends the script.
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{5s, 5s, 5s}));
  EXPECT_TRUE(logs.contains("Sleeping sleep_secs=5 error_count=0"));
  EXPECT_TRUE(logs.contains(
      "Starting host command poll loop host_identifier=arn:host/i-1 poll_interval_ms=5000 "
      "max_concurrent=16"));
  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2U);
  // The last two lines are compared by position, which fixes their order as well as their
  // presence.
  EXPECT_NE(lines[lines.size() - 2].find("Polling loop stopped — waiting for in-flight commands"),
            std::string::npos);
  EXPECT_NE(lines.back().find("All command threads finished — shutdown complete"),
            std::string::npos);
}

TEST_F(PollerTest, FailedPollsBackOffShortenedByThePollTime) {
  // Twelve failures are enough to pass the cap, which the tenth one reaches.
  for (int i = 0; i < 12; ++i) {
    client_->answer(std::unexpected(runtime::testing::rejected()), 2s);
  }
  client_->answer(std::nullopt);
  client_->answer(std::unexpected(runtime::testing::rejected()), 2s);
  client_->stop_when_spent = true;
  logging::CaptureLogs logs;
  make_poller().start();
  using ms = std::chrono::milliseconds;
  // Every failed poll takes 2 s, and that time is taken off the step: 10 s leaves 8, 13 leaves 11,
  // and the cap of 90 s leaves 88. The idle answer resets the error count, so a normal 5 s pause
  // follows and the next failure starts again at 8 s.
  EXPECT_EQ(pauses(),
            (std::vector<ms>{8s, 11s, 15s, 19s, 25s, 32s, 42s, 54s, 69s, 88s, 88s, 88s, 5s, 8s}));
  EXPECT_TRUE(logs.contains("Error polling for host commands: Internal lock error: rejected"));
  EXPECT_TRUE(logs.contains("Sleeping sleep_secs=88 error_count=10"));
}

TEST_F(PollerTest, FailedPollsDrawTheirJitterFromTheInjectedSource) {
  system::ScriptedRandom random({5000, 1234, 0});
  for (int i = 0; i < 3; ++i) {
    client_->answer(std::unexpected(runtime::testing::rejected()), 2s);
  }
  client_->stop_when_spent = true;
  make_poller().with_random_source(random).start();
  using ms = std::chrono::milliseconds;
  // The draw is subtracted in milliseconds along with the poll time: 10000 - 5000 - 2000 = 3000,
  // 13000 - 1234 - 2000 = 9766, and 17000 - 0 - 2000 = 15000.
  EXPECT_EQ(pauses(), (std::vector<ms>{3s, 9766ms, 15s}));
  // Each bound is half the step plus one, so 10000 gives 5001. It is exclusive, which makes half
  // the step the largest possible reduction.
  EXPECT_EQ(random.bounds(), (std::vector<std::uint64_t>{5001, 6501, 8501}));
}

TEST_F(PollerTest, DuplicatesRepollOnceThenPause) {
  // Without the hold, hc-1 could finish between polls, and its next delivery would be a new
  // command instead of a duplicate.
  processor_->hold();
  client_->answer(command("hc-1"));
  client_->answer(command("hc-1"));  // first duplicate: at once
  client_->answer(command("hc-1"));  // second in a row: pause
  client_->answer(command("hc-1"));
  client_->answer(command("hc-2"));  // a different command resets the count
  client_->answer(command("hc-1"));  // first duplicate again: at once
  client_->stop_when_spent = true;
  logging::CaptureLogs logs;
  make_poller().start();
  // start() gives up on the held commands after its timeout on the manual clock, which may be
  // before their threads have really begun. Waiting here makes the processed count reliable.
  processor_->wait_for_running(2);
  // Only the second and third duplicates in a row pause. Dispatching hc-2 clears the count, so the
  // last hc-1 is a first duplicate again.
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
  EXPECT_EQ(processor_->processed().size(), 2U);
  EXPECT_TRUE(
      logs.contains("Command already in flight, skipping re-delivery "
                    "command_name=ApplicationStart consecutive_dedup_skips=2 repoll=false"));
}

TEST_F(PollerTest, SeventeenthCommandIsDeferredWhileSixteenRun) {
  processor_->hold();
  // Commands 0 to 15 fill the slots and number 16 finds none free.
  for (int i = 0; i < 17; ++i) {
    client_->answer(command("hc-" + std::to_string(i)));
  }
  client_->stop_when_spent = true;
  logging::CaptureLogs logs;
  make_poller().start();
  processor_->wait_for_running(16);
  EXPECT_EQ(processor_->processed().size(), 16U);
  EXPECT_TRUE(logs.contains("All command slots busy, deferring command max_concurrent=16"));
  // A dispatch is followed by another poll at once, so the only pause comes from the deferred
  // command. Polling on without it would spin while all slots are taken.
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{5s}));
}

TEST_F(PollerTest, InvalidCommandsAreDroppedWithAPause) {
  client_->answer(command("hc-1", "arn:host/other"));
  client_->answer(command("hc-2", "", ""));
  client_->answer(command("hc-3", "i-1"));
  client_->stop_when_spent = true;
  logging::CaptureLogs logs;
  make_poller().start();
  // The valid command runs on its own thread, so its record may appear only after start() has
  // returned.
  processor_->wait_for_processed(1);
  EXPECT_TRUE(logs.contains(
      "Invalid host command: Host Identifier mismatch: arn:host/i-1 != arn:host/other"));
  EXPECT_TRUE(logs.contains("Invalid host command: Command Name missing"));
  EXPECT_EQ(processor_->processed(), (std::vector<std::string>{"hc-3"}));
  // These are the three poll marks; a dropped command is neither acknowledged nor completed at the
  // service.
  EXPECT_EQ(client_->service.calls().size(), 3U);
}

TEST_F(PollerTest, ThrottledDispatchSleepsInsteadOfRepolling) {
  client_->throttled = true;
  client_->answer(command("hc-1"));
  client_->stop_when_spent = true;
  logging::CaptureLogs logs;
  make_poller().start();
  EXPECT_TRUE(logs.contains("Command dispatched but throttle gate is open, sleeping"));
  // A dispatch normally leads straight to the next poll, but an open throttle gate turns that into
  // a full interval.
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{5s}));
}

TEST_F(PollerTest, ShutdownWaitsAtMostTheTimeoutForRunningCommands) {
  processor_->hold();
  client_->answer(command("hc-1"));
  client_->stop_when_spent = true;
  logging::CaptureLogs logs;
  EXPECT_FALSE(make_poller().start());
  EXPECT_TRUE(logs.contains("Shutdown timeout reached, 1 commands still in flight remaining=1"));
  // The 1 s timeout is spent in ten steps of 100 ms. The loop itself adds no sleep, since its only
  // answer was a dispatched command.
  EXPECT_EQ(clock_.sleeps().size(), 10U);
}

TEST_F(PollerTest, ShutdownReportsFinishedWhenNothingRuns) {
  EXPECT_TRUE(make_poller().start());
}

TEST_F(PollerTest, TheWaitForRunningCommandsIsReportedEveryTenSeconds) {
  processor_->hold();
  client_->answer(command("hc-1"));
  client_->stop_when_spent = true;
  // Declared before the poller because the observer writes to it by reference.
  std::vector<std::chrono::milliseconds> reported;
  auto poller = make_poller();
  poller.with_shutdown_timeout(25s).with_stop_wait_observer(
      [&](std::chrono::milliseconds remaining) { reported.push_back(remaining); });
  EXPECT_FALSE(poller.start());
  // The first report comes at once with the full 25 s, then one follows for each 10 s that pass;
  // the wait ends before another is due.
  EXPECT_EQ(reported, (std::vector<std::chrono::milliseconds>{25s, 15s, 5s}));
}

TEST_F(PollerTest, RecoveryReportsBeforeTheFirstPoll) {
  // Imitates a deployment left over from an earlier run: the file's content is the id of the host
  // command to report.
  tmp_.write("ongoing/d-1", "hc-crashed");
  make_poller().start();
  const auto calls = client_->service.calls();
  ASSERT_GE(calls.size(), 2U);
  // The failure must reach the service before the poll mark, so a stale command is closed before
  // new work is requested.
  EXPECT_EQ(calls[0], "PutHostCommandComplete hc-crashed Failed");
  EXPECT_EQ(calls[1], "PutHostCommandAcknowledgement poll ");
}

// The injected command names another host and has an extra field, yet it runs: the host check for
// polled commands does not apply here.
TEST_F(PollerTest, InjectedCommandIsProcessedAndAnswered) {
  const fs::path dir = tmp_ / "pid";
  tmp_.write("pid/.injected-command.json",
             R"({"host_identifier":"elsewhere","host_command_identifier":"hc-inj",)"
             R"("deployment_execution_id":"dx-9","command_name":"Install","extra":1})");
  client_->answer(std::nullopt);
  auto poller = make_poller();
  poller.with_inject_dir(dir);
  poller.start();
  // Nothing waits for the processor, so the command has to be finished and answered by the time
  // start() returns.
  EXPECT_EQ(processor_->processed(), (std::vector<std::string>{"hc-inj"}));
  EXPECT_FALSE(fs::exists(dir / ".injected-command.json"));
  EXPECT_EQ(velmora::testing::read_file(dir / ".injected-response.json"), R"({"ok":true})");
}

TEST_F(PollerTest, FailedInjectedCommandIsAnsweredWithItsError) {
  processor_->fail();
  injecting_poller().start();
  // A processor error becomes the text of the response, next to ok set to false, so whoever wrote
  // the request file learns the reason.
  EXPECT_EQ(velmora::testing::read_file(tmp_ / "pid" / ".injected-response.json"),
            R"({"error":"Deployment System mismatch: Velmora != Other","ok":false})");
}

TEST_F(PollerTest, InjectedCommandThatThrowsIsAnsweredAndTheLoopGoesOn) {
  processor_->throw_instead();
  client_->answer(std::nullopt);
  logging::CaptureLogs logs;
  injecting_poller().start();
  EXPECT_EQ(velmora::testing::read_file(tmp_ / "pid" / ".injected-response.json"),
            R"({"error":"boom","ok":false})");
  EXPECT_TRUE(logs.contains("Command processing failed: boom"));
  // One scripted idle poll and the one that ends the script, so the loop went on after the
  // exception.
  EXPECT_EQ(client_->polls, 2);
}

TEST_F(PollerTest, UnparsableInjectedFileIsDroppedSilently) {
  const fs::path dir = tmp_ / "pid";
  // The text is valid JSON but lacks the command's other fields. The file is still removed, so it
  // is not read again on the next round, and no response is written.
  tmp_.write("pid/.injected-command.json", R"({"host_identifier":"h"})");
  auto poller = make_poller();
  poller.with_inject_dir(dir);
  poller.start();
  EXPECT_TRUE(processor_->processed().empty());
  EXPECT_FALSE(fs::exists(dir / ".injected-command.json"));
  EXPECT_FALSE(fs::exists(dir / ".injected-response.json"));
}

}  // namespace
}  // namespace velmora::command_poller

namespace velmora::command_poller {
namespace {

// Throws at once without any hold, so the pool test depends on nothing but the pool's own
// handling.
class ThrowingProcessor final : public runtime::HostCommandProcessor {
 public:
  std::expected<void, runtime::CommandProcessorError> process(const HostCommand&) const override {
    throw std::runtime_error("boom");
  }
};

TEST(CommandThreadPool, ACommandThatThrowsFreesItsSlot) {
  logging::CaptureLogs logs;
  // One slot makes a leak visible: if the exception skipped the cleanup, the pool would stay full.
  // The real clock is used because the thread finishes in real time.
  CommandThreadPool pool(1, system::system_clock());
  pool.spawn(std::make_shared<ThrowingProcessor>(), command("hc-1"));
  // The 30 seconds are only an upper limit for a slow machine.
  pool.wait_for_completion(std::chrono::seconds(30));
  EXPECT_EQ(pool.active(), 0U);
  // The id must be forgotten along with the slot; otherwise a later delivery of the same command
  // would be skipped as a duplicate.
  EXPECT_FALSE(pool.is_in_flight("hc-1"));
  EXPECT_TRUE(pool.has_capacity());
  EXPECT_TRUE(logs.contains("Command processing failed: boom"));
}

}  // namespace
}  // namespace velmora::command_poller
