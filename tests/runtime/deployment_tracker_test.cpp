/*
 * Checks identifiers and file paths as plain functions, then drives a file-based tracker over a
 * temporary directory and compares either the raw bytes of a record or what the tracker reads
 * back. A record is one file named after its deployment ID: the host command identifier comes
 * first, and a script group, a not-started state or an outcome may follow it on later lines.
 * Records planted with write_record get their age from the fixture's manual clock, so which one is
 * newest or stale does not depend on how fast the test runs.
 */
#include "runtime/deployment_tracker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "logging/log.h"
#include "runtime/tracker_fixture.h"
#include "support/agent_only.h"
#include "system/secure_files.h"

namespace velmora::runtime {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TrackerTest;

TEST(ValidateHostCommandIdentifier, AcceptsTrimmedPrintableAscii) {
  EXPECT_EQ(validate_host_command_identifier("hc-1\r\n"), "hc-1");
  EXPECT_EQ(validate_host_command_identifier("hc-1 \t"), "hc-1");
  EXPECT_EQ(validate_host_command_identifier(std::string(4096, 'x')), std::string(4096, 'x'));
  // Trailing whitespace is cut before the length is measured: 4098 characters come in, 4096
  // remain, and that is still within the limit.
  EXPECT_EQ(validate_host_command_identifier(std::string(4096, 'x') + "\n\n"),
            std::string(4096, 'x'));
}

TEST(ValidateHostCommandIdentifier, RejectsWithTheOperatorFacingText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string non_ascii = "tracking file contains non-ASCII or control characters";
  // Only whitespace at the end is forgiven. A leading space, an inner space or tab and a closing
  // vertical tab all count as bad characters. The NUL case passes its length of 3 explicitly,
  // since a plain literal would stop at "hc" and be valid.
  for (const Case& c : {
           Case{"", "tracking file is empty or whitespace-only"},
           Case{" \r\n\t ", "tracking file is empty or whitespace-only"},
           Case{std::string(4097, 'x'), "tracking file content exceeds 4096 chars (got 4097)"},
           Case{"hc 1", non_ascii},
           Case{"hc\t1", non_ascii},
           Case{" hc-1", non_ascii},
           Case{"h\xc3\xa9", non_ascii},
           Case{"hc-1\v", non_ascii},
           Case{std::string("hc\0", 3), non_ascii},
       }) {
    auto result = validate_host_command_identifier(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(TrackingFilePath, RefusesTraversalNames) {
  EXPECT_EQ(tracking_file_path("/t", "d-1"), fs::path("/t/d-1"));
  // Two dots are refused wherever they stand, as in "x..", not just as a whole path component.
  // Both kinds of slash are refused on every platform, and so is the empty name, which would
  // resolve to the directory itself.
  for (std::string_view id : {"", "a/b", "a\\b", "..", "d-..1", "x..", "/etc"}) {
    auto path = tracking_file_path("/t", id);
    ASSERT_FALSE(path.has_value()) << id;
    EXPECT_TRUE(path.error().starts_with("deployment_id contains path traversal characters: "))
        << path.error();
  }
  // The ID is quoted and escaped in the message, so its single backslash appears as two.
  EXPECT_EQ(tracking_file_path("/t", "a\\b").error(),
            "deployment_id contains path traversal characters: \"a\\\\b\"");
}

TEST_F(TrackerTest, StartWritesExactlyTheIdentifierAndStopRemovesIt) {
  auto tracker = make_tracker();
  ASSERT_TRUE(tracker.start_tracking("d-1", "hc-old\n").has_value());
  // A second start for the same deployment replaces the record. Neither the old identifier nor the
  // line break passed in reaches the file, which ends up holding just the four bytes "hc-1".
  ASSERT_TRUE(tracker.start_tracking("d-1", "hc-1\r\n").has_value());
  EXPECT_EQ(testing::read_file(dir() / "d-1"), "hc-1");
  auto active = tracker.get_active_deployment();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(*active, (ActiveDeployment{"d-1", "hc-1"}));

  ASSERT_TRUE(tracker.stop_tracking("d-1").has_value());
  EXPECT_FALSE(fs::exists(dir() / "d-1"));
  // Nothing being active is a successful result that holds an empty optional, not an error.
  EXPECT_EQ(tracker.get_active_deployment().value(), std::nullopt);
}

TEST_F(TrackerTest, AHookScriptsGroupIsRecordedBehindTheIdentifierWhileItRuns) {
  auto tracker = make_tracker();
  ASSERT_TRUE(tracker.start_tracking("d-1", "hc-1").has_value());
  ASSERT_TRUE(tracker.track_script_group("d-1", "hc-1", "4242:17:9000:b00t").has_value());
  // With a group the file has two lines, each ended by a line break. Without one it is the bare
  // identifier with no line break at all.
  EXPECT_EQ(testing::read_file(dir() / "d-1"), "hc-1\n4242:17:9000:b00t\n");
  auto records = tracker.records();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1U);
  EXPECT_EQ((*records)[0].host_command_identifier, "hc-1");
  EXPECT_EQ((*records)[0].script_group, "4242:17:9000:b00t");
  EXPECT_EQ(tracker.get_active_deployment().value(), (ActiveDeployment{"d-1", "hc-1"}));

  // Passing no group clears the line and brings the file back to its bare form.
  ASSERT_TRUE(tracker.track_script_group("d-1", "hc-1", std::nullopt).has_value());
  EXPECT_EQ(testing::read_file(dir() / "d-1"), "hc-1");
  // A group has to fit on one line without spaces: a line break inside it would otherwise start a
  // further line of the record.
  for (std::string_view bad : {"", "a b", "a\nb", "x:\x01"}) {
    EXPECT_FALSE(tracker.track_script_group("d-1", "hc-1", bad).has_value()) << bad;
  }
  EXPECT_FALSE(tracker.track_script_group("d-1", "hc-1", std::string(257, 'g')).has_value());
  // None of the refused groups above may have touched the record.
  EXPECT_EQ(testing::read_file(dir() / "d-1"), "hc-1");
}

TEST_F(TrackerTest, RecordsOfEveryAgentVersionRead) {
  struct Case {
    std::string content;
    std::optional<std::string> identifier;
    std::optional<std::string> script_group;
  };
  for (const Case& c : {
           // Written by agents that recorded no script groups.
           Case{"hc-1", "hc-1", std::nullopt},
           Case{"hc-1\r\n", "hc-1", std::nullopt},
           Case{"hc-1\n\n \r\n", "hc-1", std::nullopt},
           Case{"hc-1\n4242:17:9000:b00t\n", "hc-1", "4242:17:9000:b00t"},
           Case{"hc-1\r\n4242:17:9000:b00t\r\n", "hc-1", "4242:17:9000:b00t"},
           // A group line no agent wrote leaves the command reportable, its group untouched.
           Case{"hc-1\nnot a record\n", "hc-1", std::nullopt},
           Case{"hc-1\n" + std::string(257, 'g'), "hc-1", std::nullopt},
           Case{"hc 1\n4242:17:9000:b00t\n", std::nullopt, std::nullopt},
           Case{"\n4242:17:9000:b00t\n", std::nullopt, std::nullopt},
           // Written by agents that record commands before acknowledging them and their outcomes.
           Case{"hc-1\nstate not-started\n", "hc-1", std::nullopt},
           Case{"hc-1\noutcome Failed\ndiagnostics {}", "hc-1", std::nullopt},
       }) {
    // Each case overwrites the same file, so exactly one record is found every time.
    write_record("d-1", c.content, 1s);
    auto tracker = make_tracker();
    auto records = tracker.records();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1U);
    const TrackingRecord& record = (*records)[0];
    // The identifier is either a value or an error, so its presence is compared first; a case
    // without an identifier expects the error. An unusable identifier also hides a group line that
    // would be valid by itself.
    EXPECT_EQ(record.host_command_identifier.has_value(), c.identifier.has_value()) << c.content;
    if (c.identifier) {
      EXPECT_EQ(record.host_command_identifier.value_or(""), *c.identifier) << c.content;
    }
    EXPECT_EQ(record.script_group, c.script_group) << c.content;
  }
}

TEST_F(TrackerTest, ACommandIsRecordedBeforeItStartsAndWithItsOutcomeAtTheEnd) {
  auto tracker = make_tracker();
  // Reads the directory anew on each call, so the checks see what is on disk and not what the
  // tracker remembers. The lambda returns a value, which rules out ASSERT macros; value() and
  // at(0) throw instead if there is no record.
  const auto only_record = [&] {
    auto records = tracker.records();
    EXPECT_TRUE(records.has_value() && records->size() == 1U);
    return records.value().at(0);
  };
  ASSERT_TRUE(tracker.record_not_started("d-1", "hc-1").has_value());
  EXPECT_EQ(testing::read_file(dir() / "d-1"), "hc-1\nstate not-started\n");
  EXPECT_FALSE(only_record().started);
  EXPECT_EQ(only_record().outcome, std::nullopt);

  // Starting rewrites the record without its state line, and a record with no such line counts as
  // started.
  ASSERT_TRUE(tracker.start_tracking("d-1", "hc-1").has_value());
  EXPECT_TRUE(only_record().started);

  // The document is kept as it is, line breaks and all.
  const CommandOutcome outcome{"Failed", "{\"log\":\"a\nb\r\n\"}\n\ndiagnostics x"};
  // The document contains a line break, a blank line and even a line that begins with
  // "diagnostics". A reader must therefore take everything behind the first such marker literally
  // rather than go on parsing lines.
  ASSERT_TRUE(tracker.record_outcome("d-1", "hc-1", outcome).has_value());
  EXPECT_EQ(only_record().host_command_identifier, "hc-1");
  EXPECT_EQ(only_record().outcome, outcome);
  EXPECT_EQ(only_record().script_group, std::nullopt);
  // A command with a recorded outcome remains the active deployment as long as its record exists.
  EXPECT_EQ(tracker.get_active_deployment().value(), (ActiveDeployment{"d-1", "hc-1"}));

  // An outcome with the status "Done" is refused, and the one already on disk must survive the
  // refusal.
  EXPECT_FALSE(tracker.record_outcome("d-1", "hc-1", {"Done", "{}"}).has_value());
  EXPECT_EQ(only_record().outcome, outcome);
}

TEST_F(TrackerTest, StartRefusesBadInputWithoutWriting) {
  auto tracker = make_tracker();
  // Starting and stopping once makes sure the directory exists, because is_empty at the end throws
  // for a missing path.
  ASSERT_TRUE(tracker.start_tracking("d-0", "hc-0").has_value());
  ASSERT_TRUE(tracker.stop_tracking("d-0").has_value());
  for (std::string_view id : {"", "a/b", "a\\b", "d..1"}) {
    auto r = tracker.start_tracking(id, "hc-1");
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().kind(), DeploymentTrackerError::Kind::InvalidDeploymentId);
  }
  auto r = tracker.start_tracking("d-1", " \n");
  ASSERT_FALSE(r.has_value());
  // A bad host command identifier is reported under the same "Invalid deployment ID" prefix as a
  // bad deployment ID.
  EXPECT_EQ(r.error().text(), "Invalid deployment ID: tracking file is empty or whitespace-only");
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(TrackerTest, StopOfAMissingRecordWarnsOnce) {
  auto tracker = make_tracker();
  // Capturing begins after the tracker is built, so the count covers stop_tracking alone.
  logging::CaptureLogs logs;
  // Stopping a deployment that has no record still succeeds; the warning is the only trace.
  ASSERT_TRUE(tracker.stop_tracking("d-none").has_value());
  ASSERT_EQ(logs.events().size(), 1U);
  EXPECT_EQ(logs.events()[0].level, logging::Level::Warn);
  EXPECT_EQ(logs.events()[0].message, "the tracking file does not exist");
}

TEST_F(TrackerTest, NewestRecordIsActiveAndStaleOnesAreDeleted) {
  write_record("d-old", "hc-old", 3600s);
  write_record("d-new", "hc-new", 60s);
  write_record("d-stale", "hc-stale", 86401s);
  // The limit is one day, 86400 seconds, and a record of exactly that age is kept. The one a
  // second older is deleted by the time the lookup returns.
  write_record("d-edge", "hc-edge", 86400s);
  auto tracker = make_tracker();
  EXPECT_EQ(tracker.get_active_deployment().value(), (ActiveDeployment{"d-new", "hc-new"}));
  EXPECT_FALSE(fs::exists(dir() / "d-stale"));
  EXPECT_TRUE(fs::exists(dir() / "d-edge"));
  ASSERT_TRUE(tracker.stop_tracking("d-new").has_value());
  // With the newest gone, the choice falls to the next by age: 3600 seconds for d-old against
  // 86400 for d-edge.
  EXPECT_EQ(tracker.get_active_deployment().value(), (ActiveDeployment{"d-old", "hc-old"}));
}

TEST_F(TrackerTest, FutureModificationTimeCountsAsNew) {
  // The negative age puts the file 100000 seconds ahead of the clock. That distance is larger than
  // the stale limit, so treating it as an absolute or unsigned age would delete the record.
  write_record("d-future", "hc-f", -100000s);
  EXPECT_EQ(make_tracker().get_active_deployment().value(), (ActiveDeployment{"d-future", "hc-f"}));
}

TEST_F(TrackerTest, MissingDirectoryMeansNothingActive) {
  auto tracker = make_tracker();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tracker.get_active_deployment().value(), std::nullopt);
  // The lookup has to succeed quietly, with nothing written to stderr about the directory.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(tracker.clean_all().has_value());
}

TEST_F(TrackerTest, BadNewestRecordIsAnInvalidIdError) {
  struct Case {
    std::string name;
    std::string content;
    std::string text;
  };
  for (const Case& c : {
           Case{"d-empty", "", "Invalid deployment ID: tracking file is empty or whitespace-only"},
           Case{"d-big", std::string(5000, 'a'),
                "Invalid deployment ID: tracking file content exceeds 4096 chars (got 5000)"},
       }) {
    auto tracker = make_tracker();
    // Removes the record of the previous case. Both are written with the same age, so it would be
    // unclear which one is the newest.
    ASSERT_TRUE(tracker.clean_all().has_value());
    write_record(c.name, c.content, 1s);
    auto active = tracker.get_active_deployment();
    ASSERT_FALSE(active.has_value()) << c.name;
    EXPECT_EQ(active.error().text(), c.text);
  }
}

TEST_F(TrackerTest, CleanAllRemovesTheDirectory) {
  write_record("d-1", "hc-1", 1s);
  auto tracker = make_tracker();
  ASSERT_TRUE(tracker.clean_all().has_value());
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(TrackerTest, RecreatedDirectoryKeepsTheRestrictedPolicy) {
  auto tracker = make_tracker(true);
  ASSERT_TRUE(tracker.start_tracking("d-1", "hc-1").has_value());
  ASSERT_TRUE(tracker.clean_all().has_value());  // as crash recovery may
  // This start has to create the directory again and apply the restriction again; creating it with
  // default permissions would open it to others.
  ASSERT_TRUE(tracker.start_tracking("d-2", "hc-2").has_value());
  EXPECT_TRUE(velmora::testing::is_agent_only(dir()));
}

TEST_F(TrackerTest, LeftoversOfInterruptedWritesAreNotRecords) {
  // The real record is the oldest file here, so a tracker that took a leftover for a record would
  // report that one as active.
  write_record("d-1", "hc-1", 100s);
  write_record(".d-2.tmp.4242", "", 1s);
  write_record(".d-1.tmp.77", "hc-half", 2s);
  // A write of this very process may be under way.
  const std::string own = fmt::format(".d-3.tmp.{}", system::platform::current_process_id());
  // The number at the end of the name is a process ID. This one belongs to the running process, so
  // the file must be ignored but not deleted.
  write_record(own, "hc-3", 3s);
  auto tracker = make_tracker();
  EXPECT_EQ(tracker.get_active_deployment().value(), (ActiveDeployment{"d-1", "hc-1"}));
  EXPECT_EQ(tracker.records().value().size(), 1U);
  // Left by a dead agent, they would stay forever (and look like work in flight).
  EXPECT_FALSE(fs::exists(dir() / ".d-2.tmp.4242"));
  EXPECT_FALSE(fs::exists(dir() / ".d-1.tmp.77"));
  EXPECT_TRUE(fs::exists(dir() / own));
}

TEST_F(TrackerTest, RecordsListsEveryRecordNewestFirstWithItsOwnOutcome) {
  write_record("d-old", "hc-old", 300s);
  // An unreadable record keeps its place in the order and carries its own error, so it does not
  // hide the records around it. The active lookup, in contrast, fails when the newest record is
  // bad.
  write_record("d-empty", "", 200s);
  write_record("d-new", "hc-new", 100s);
  auto records = make_tracker().records();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3U);
  EXPECT_EQ((*records)[0].deployment_id, "d-new");
  EXPECT_EQ((*records)[0].host_command_identifier.value(), "hc-new");
  EXPECT_EQ((*records)[1].host_command_identifier.error().text(),
            "Invalid deployment ID: tracking file is empty or whitespace-only");
  EXPECT_EQ((*records)[2].host_command_identifier.value(), "hc-old");
}

TEST(CheckTrackable, AcceptsWhatTheTrackerCanRecordExactly) {
  EXPECT_TRUE(check_trackable("d-ABC123", "hc-1").has_value());
  // These are the longest values accepted: 255 characters for the deployment ID and 4096 for the
  // host command identifier. An ID of 256 is refused below.
  EXPECT_TRUE(check_trackable(std::string(255, 'd'), std::string(4096, 'h')).has_value());
  struct Case {
    std::string deployment_id;
    std::string host_command_id;
  };
  // "hc-1\n" is refused here although start_tracking would trim and accept it: the recorded text
  // would then differ from the identifier that was given.
  for (const Case& c : {Case{"d-1", ""}, Case{"d-1", "hc-1\n"}, Case{"d-1", "h\xc3\xa9"},
                        Case{"", "hc-1"}, Case{"a..b", "hc-1"}, Case{"a\\b", "hc-1"},
                        Case{"d\x7f", "hc-1"}, Case{std::string(256, 'd'), "hc-1"}}) {
    EXPECT_FALSE(check_trackable(c.deployment_id, c.host_command_id).has_value())
        << c.deployment_id << " / " << c.host_command_id;
  }
}

}  // namespace
}  // namespace velmora::runtime
