/*
 * Feeds agent events to a StatusRecorder under a hand-moved clock and checks the two files it
 * writes, a JSON status file and a metrics file. The second half takes the agent lock or leaves it
 * free and checks what status_report says. Recorder and report meet only on disk: the report reads
 * back the file that the recorder wrote. The report is made for a moment 90 s after 1'800'000'000,
 * so expected ages can be worked out by hand.
 */
#include "daemon/agent_status.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/agent_lock.h"
#include "daemon/status_report.h"
#include "lifecycle_event/script_error.h"
#include "support/temp_dir.h"
#include "system/file_lock.h"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using velmora::testing::read_file;
using velmora::testing::TempDir;

host_command::DeploymentSpec deployment(std::string id) {
  host_command::DeploymentSpec spec;
  spec.deployment_id = std::move(id);
  spec.deployment_group_id = "g-1";
  return spec;
}

std::int64_t unix_now(const system::Clock& clock) {
  return std::chrono::duration_cast<seconds>(clock.wall_now().time_since_epoch()).count();
}

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() : recorder_(status_file_path(dir_.path()), dir_ / "agent.prom", clock_) {
    clock_.set_wall(std::chrono::system_clock::time_point(seconds(1'800'000'000)));
    recorder_.starting(4242, "2.1.0-9745926189");
  }

  // Text that does not parse becomes a default AgentStatus, so a broken file shows up as failed
  // comparisons instead of an access to an empty optional.
  AgentStatus on_disk() const {
    return AgentStatus::from_json(read_file(status_file_path(dir_.path()))).value_or(AgentStatus{});
  }

  TempDir dir_;
  system::ManualClock clock_;
  // Must stay below dir_ and clock_: its initializer uses both, and members are built in
  // declaration order.
  StatusRecorder recorder_;
};

// Follows one timeline from the first poll at second 0. The success at 30 s is not written because
// only its time has changed; the one at 60 s is, so exactly a minute is enough. Failures and
// command events do not wait for that minute, as the writes at 65 s show.
TEST_F(RecorderTest, CommandsAreWrittenAtOnceAndIdlePollsAtMostOnceAMinute) {
  recorder_.resolved("https://commands.example", "qrn:host");
  recorder_.poll_succeeded();
  const std::int64_t first_poll = unix_now(clock_);
  EXPECT_EQ(on_disk().last_successful_poll, first_poll);

  clock_.advance(seconds(30));
  recorder_.poll_succeeded();
  EXPECT_EQ(on_disk().last_successful_poll, first_poll);  // nothing new to say yet
  clock_.advance(seconds(30));
  recorder_.poll_succeeded();
  EXPECT_EQ(on_disk().last_successful_poll, first_poll + 60);

  clock_.advance(seconds(5));
  recorder_.poll_failed("network", "Velmora command service error: connection refused");
  EXPECT_EQ(on_disk().last_failed_poll, first_poll + 65);  // a change: written at once
  EXPECT_EQ(on_disk().last_poll_error, "Velmora command service error: connection refused");

  recorder_.command_started("BeforeInstall", deployment("d-1"));
  const AgentStatus running = on_disk();
  ASSERT_EQ(running.in_flight.size(), 1u);
  EXPECT_EQ(running.in_flight[0], (CommandInFlight{"d-1", "BeforeInstall", first_poll + 65}));

  clock_.advance(seconds(12));
  const host_command::CommandError timed_out = host_command::CommandError::from_script_error(
      lifecycle_event::ScriptError(lifecycle_event::ErrorCode::ScriptTimedOut, "hook.sh", {},
                                   "Script at specified location: hook.sh failed to complete"));
  recorder_.command_ended("BeforeInstall", deployment("d-1"), &timed_out);
  const AgentStatus done = on_disk();
  EXPECT_TRUE(done.in_flight.empty());
  // The entry carries the end time, 65 + 12 = 77 s after the first poll. The non-null error passed
  // to command_ended is what makes the outcome Failed; nullptr counts as Succeeded.
  EXPECT_THAT(done.recent, ::testing::ElementsAre(CommandDone{"d-1", "BeforeInstall", "Failed",
                                                              first_poll + 77, 12.0}));
  EXPECT_EQ(done.pid, 4242u);
  EXPECT_EQ(done.commands_endpoint, "https://commands.example");
  EXPECT_EQ(done.host_identifier, "qrn:host");
  EXPECT_EQ(done, recorder_.snapshot());
}

TEST_F(RecorderTest, OnlyTheLastTenCommandsAreKept) {
  // Twelve commands, d-0 to d-11, overflow the list by two: d-0 and d-1 drop out and the rest stay
  // in order, oldest first.
  for (int i = 0; i < 12; ++i) {
    recorder_.command_started("Install", deployment("d-" + std::to_string(i)));
    recorder_.command_ended("Install", deployment("d-" + std::to_string(i)), nullptr);
  }
  const AgentStatus status = on_disk();
  ASSERT_EQ(status.recent.size(), kRecentCommands);
  EXPECT_EQ(status.recent.front().deployment_id, "d-2");
  EXPECT_EQ(status.recent.back().deployment_id, "d-11");
}

TEST_F(RecorderTest, MetricsFollowTheTextFormat) {
  recorder_.poll_succeeded();
  recorder_.poll_failed("network", "refused");
  recorder_.poll_failed("throttled", "slow down");
  // Ends after 3 s, so it misses the 1 s bucket and lands in the 5 s one. Buckets are cumulative,
  // so +Inf counts it as well.
  recorder_.command_started("Install", deployment("d-1"));
  clock_.advance(seconds(3));
  recorder_.command_ended("Install", deployment("d-1"), nullptr);
  // Not ended before the file is read, so the in-flight gauge shows 1.
  recorder_.command_started("ApplicationStart", deployment("d-1"));
  const std::string metrics = read_file(dir_ / "agent.prom");
  // Adjacent literals join into one string, so an entry of several lines also checks that they
  // follow each other directly, such as one TYPE line for both kinds of poll error.
  for (const std::string line : {
           "# TYPE velmora_agent_info gauge\nvelmora_agent_info{version=\"2.1.0-9745926189\"} 1\n",
           "velmora_agent_up 1\n",
           "velmora_agent_last_poll_success_timestamp_seconds 1800000000\n",
           "# TYPE velmora_agent_poll_errors_total counter\n"
           "velmora_agent_poll_errors_total{kind=\"network\"} 1\n"
           "velmora_agent_poll_errors_total{kind=\"throttled\"} 1\n",
           "velmora_agent_commands_total{command=\"Install\",status=\"Succeeded\"} 1\n",
           "# TYPE velmora_agent_command_duration_seconds histogram\n",
           "velmora_agent_command_duration_seconds_bucket{le=\"1\"} 0\n"
           "velmora_agent_command_duration_seconds_bucket{le=\"5\"} 1\n",
           "velmora_agent_command_duration_seconds_bucket{le=\"+Inf\"} 1\n"
           "velmora_agent_command_duration_seconds_sum 3\n"
           "velmora_agent_command_duration_seconds_count 1\n",
           "velmora_agent_hook_timeouts_total 0\n",
           "velmora_agent_in_flight_commands 1\n",
       }) {
    EXPECT_THAT(metrics, HasSubstr(line));
  }
  recorder_.stopping();
  EXPECT_THAT(read_file(dir_ / "agent.prom"), HasSubstr("velmora_agent_up 0\n"));
}

// Bad input gives nullopt and no exception, even when it is valid JSON of the wrong shape: an
// array, an object without the fields or a pid that is a string.
TEST(StatusFile, AnythingButItsOwnJsonIsRefused) {
  for (const std::string text : {"", "[]", "{}", "{\"pid\": \"x\"}", "not json"}) {
    EXPECT_EQ(AgentStatus::from_json(text), std::nullopt) << text;
  }
}

class StatusReportTest : public ::testing::Test {
 protected:
  StatusReport report(bool as_json) const {
    return status_report(dir_.path(), as_json,
                         std::chrono::system_clock::time_point(seconds(1'800'000'090)));
  }

  TempDir dir_;
};

TEST_F(StatusReportTest, NobodyHoldingTheLockIsNotRunning) {
  EXPECT_EQ(report(false).exit_code, kStatusNotRunning);
  EXPECT_EQ(report(false).text, "velmora-agent is not running\n");
  EXPECT_EQ(report(true).text, "{\"running\":false}\n");
}

TEST_F(StatusReportTest, ALockThatCannotBeExaminedIsUnknown) {
  // A directory where the lock file belongs cannot be examined as a lock. The answer must then be
  // unknown, not a claim that the agent is stopped.
  fs::create_directory(agent_lock_path(dir_.path()));
  const StatusReport r = report(false);
  EXPECT_EQ(r.exit_code, kStatusUnknown);
  EXPECT_THAT(r.text, ::testing::StartsWith("velmora-agent status unknown: cannot examine "));
  EXPECT_EQ(nlohmann::json::parse(report(true).text)["running"], nullptr);
}

TEST_F(StatusReportTest, ARunningAgentIsDescribedFromItsStatusFile) {
  // Has to live to the end of the test: holding it is what makes the agent count as running. The
  // text 77 stored with it supplies the pid, even before a status file exists.
  const system::FileLock lock = *system::FileLock::try_acquire(agent_lock_path(dir_.path()), "77");
  EXPECT_EQ(report(false).text,
            "velmora-agent is running (pid 77)\n"
            "It has not written its status yet.\n");

  system::ManualClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(seconds(1'800'000'000)));
  StatusRecorder recorder(status_file_path(dir_.path()), std::nullopt, clock);
  recorder.starting(77, "2.1.0-9745926189");
  recorder.resolved("https://commands.example", "qrn:host");
  // The escape byte must come out as visible characters in the report, so that error text cannot
  // steer the user's terminal.
  recorder.poll_failed("network", "refused\x1b[2J");
  clock.advance(seconds(10));
  recorder.poll_succeeded();
  recorder.command_started("DownloadBundle", deployment("d-1"));
  clock.advance(seconds(2));
  recorder.command_ended("DownloadBundle", deployment("d-1"), nullptr);
  recorder.command_started("BeforeInstall", deployment("d-1"));

  const StatusReport text = report(false);
  EXPECT_EQ(text.exit_code, kStatusRunning);
  // Ages count back from second 90: the last success at 10 s is 80 s ago, and the command in
  // flight since 12 s has run for 78 s. A recent command is listed by its end time.
  EXPECT_EQ(text.text,
            "velmora-agent is running (pid 77)\n"
            "Version:              2.1.0-9745926189\n"
            "Started:              2027-01-15 08:00:00 UTC (up 1m 30s)\n"
            "Commands endpoint:    https://commands.example\n"
            "Host identity:        qrn:host\n"
            "Last successful poll: 2027-01-15 08:00:10 UTC (1m 20s ago)\n"
            "Last failed poll:     2027-01-15 08:00:00 UTC (1m 30s ago): refused\\x1b[2J\n"
            "In flight:            BeforeInstall of d-1 since 2027-01-15 08:00:12 UTC (1m 18s)\n"
            "Recent commands:\n"
            "  2027-01-15 08:00:12 UTC  d-1  DownloadBundle  Succeeded  2.0s\n"
            "(as of 2027-01-15 08:00:12 UTC)\n");

  const auto json = nlohmann::json::parse(report(true).text);
  EXPECT_EQ(json["running"], true);
  EXPECT_EQ(json["pid"], 77);
  EXPECT_EQ(json["uptime_seconds"], 90);
  EXPECT_EQ(json["last_successful_poll"], 1'800'000'010);
  EXPECT_EQ(json["in_flight"][0]["command"], "BeforeInstall");
  EXPECT_EQ(json["recent_commands"][0]["outcome"], "Succeeded");
}

TEST_F(StatusReportTest, AStatusFileOfAnEarlierAgentIsNotShown) {
  system::ManualClock clock;
  // The temporary recorder leaves a file with pid 76 behind, while the lock below names pid 77.
  // Since the two differ, the report treats the file as if it had not been written.
  StatusRecorder(status_file_path(dir_.path()), std::nullopt, clock).starting(76, "old");
  const system::FileLock lock = *system::FileLock::try_acquire(agent_lock_path(dir_.path()), "77");
  EXPECT_THAT(report(false).text, HasSubstr("It has not written its status yet."));
}

}  // namespace
}  // namespace velmora::daemon
