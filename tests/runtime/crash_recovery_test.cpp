/*
 * Exercises recover(), which a starting agent uses to report the commands that the previous one
 * left behind. A record is a file named after the deployment; its first line is the host command
 * identifier, and further lines may hold a state, a script group or an outcome with diagnostics.
 * The tests write such files by hand, run recover() with a fake service and a real tracker, then
 * check which completions were sent, in what order, and which files remain. File ages matter,
 * since newer records are handled first.
 */
#include "runtime/crash_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "logging/log.h"
#include "runtime/fake_command_service.h"
#include "support/temp_dir.h"
#include "system/clock.h"
#include "system/secure_files.h"

namespace velmora::runtime {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Completion = testing::FakeCommandService::Completion;

// Written out as a literal, so a change to the code, the wording or the key order that the service
// receives fails these tests.
constexpr std::string_view kRestartDiagnostics =
    R"({"error_code":7,"log":"","message":"Failed: Failing in-progress lifecycle event after an agent restart.","script_name":""})";

// tmp_ and clock_ have to stay declared before tracker_, whose initializer uses both: members are
// initialized in the order of declaration.
class RecoverTest : public ::testing::Test {
 protected:
  RecoverTest()
      : tracker_(tmp_ / "ongoing", FileBasedDeploymentTracker::kDefaultStaleAge,
                 std::make_shared<system::WindowsFileOperations>(), false, clock_) {}

  // Writes the file directly, not through the tracker, so a test can plant content that the
  // tracker would not produce. The age counts back from clock_, which the tracker shares, and a
  // larger age means an older record.
  void write_record(const std::string& name, const std::string& content, std::chrono::seconds age) {
    const fs::path path = tmp_.write("ongoing/" + name, content);
    fs::last_write_time(path, std::chrono::file_clock::from_sys(clock_.wall_now() - age));
  }

  velmora::testing::TempDir tmp_;
  system::ManualClock clock_;
  FileBasedDeploymentTracker tracker_;
  testing::FakeCommandService service_;
};

TEST_F(RecoverTest, ReportsEveryRecordNewestFirstAndRemovesThem) {
  // The line ending after hc-old must be stripped, as the completion below carries the bare
  // identifier. At 300 seconds this record is older than d-new and so comes second, although it
  // was written first.
  write_record("d-old", "hc-old\r\n", 300s);
  write_record("d-new", "hc-new", 10s);
  logging::CaptureLogs logs;
  recover(service_, tracker_);
  EXPECT_EQ(service_.completions(),
            (std::vector<Completion>{{"hc-new", "Failed", std::string(kRestartDiagnostics)},
                                     {"hc-old", "Failed", std::string(kRestartDiagnostics)}}));
  EXPECT_TRUE(fs::is_empty(tmp_ / "ongoing"));
  EXPECT_TRUE(logs.contains(
      "Deployment tracking file found for d-new. The agent likely restarted while running a "
      "customer-supplied script. Failing the lifecycle event."));
  EXPECT_TRUE(logs.contains("Calling PutHostCommandComplete: 'Failed' hc-old"));
}

// A command that recorded its outcome is reported with it; every other record, whether its
// command had started or not, as a failure after the restart.
TEST_F(RecoverTest, ARecordedOutcomeIsSentAgainAndAnythingElseFailed) {
  // The line breaks of the script's log are JSON escapes, so the object fills a single line of the
  // record. The real newline at the end belongs to the expected completion too: diagnostics are
  // sent again exactly as stored.
  const std::string script_failure =
      "{\"error_code\":4,\"log\":\"[stdout]a\\nb\\n\",\"message\":\"exit 1\","
      "\"script_name\":\"s.sh\"}\n";
  write_record("d-done", "hc-done\noutcome Succeeded\ndiagnostics {\"message\":\"Succeeded\"}",
               10s);
  write_record("d-failed", "hc-failed\noutcome Failed\ndiagnostics " + script_failure, 20s);
  // The ages rise by ten seconds from d-done to d-torn, which fixes the order of the completions
  // below.
  write_record("d-new", "hc-new\nstate not-started\n", 30s);
  write_record("d-run", "hc-run", 40s);
  // An outcome line without diagnostics is what an interrupted write could leave. It does not
  // count as an outcome, so Succeeded is not passed on and the command is failed.
  write_record("d-torn", "hc-torn\noutcome Succeeded\n", 50s);
  logging::CaptureLogs logs;
  recover(service_, tracker_);
  const std::string failed(kRestartDiagnostics);
  EXPECT_EQ(service_.completions(),
            (std::vector<Completion>{{"hc-done", "Succeeded", R"({"message":"Succeeded"})"},
                                     {"hc-failed", "Failed", script_failure},
                                     {"hc-new", "Failed", failed},
                                     {"hc-run", "Failed", failed},
                                     {"hc-torn", "Failed", failed}}));
  EXPECT_TRUE(fs::is_empty(tmp_ / "ongoing"));
  EXPECT_TRUE(logs.contains("Calling PutHostCommandComplete: 'Succeeded' hc-done"));
  EXPECT_TRUE(
      logs.contains("Deployment tracking file found for d-done with the outcome "
                    "\"Succeeded\" recorded."));
}

// The failure is recorded before it is sent: an agent killed before the record is gone sends the
// same again, and a record that cannot take it is still reported.
TEST_F(RecoverTest, TheFailureIsRecordedBeforeItIsSent) {
  write_record("d-1", "hc-1", 10s);
  std::string at_report;
  // Reads the record while the completion is being sent, as it is gone once recover() returns. The
  // planted file had no newline, so the text expected below also shows that one is put between the
  // identifier and the outcome.
  service_.on_completion = [&] {
    at_report = velmora::testing::read_file(tmp_ / "ongoing" / "d-1");
  };
  recover(service_, tracker_);
  EXPECT_EQ(at_report, "hc-1\noutcome Failed\ndiagnostics " + std::string(kRestartDiagnostics));
}

TEST_F(RecoverTest, RejectedReportKeepsTheRecordForTheNextStart) {
  write_record("d-1", "hc-1", 10s);
  // One rejection, so the second recover() gets through. The fake lists a rejected completion too,
  // hence one entry after the first round and two after the second.
  service_.complete_errors = 1;
  {
    logging::CaptureLogs logs;
    recover(service_, tracker_);
    EXPECT_TRUE(
        logs.contains("Failed to report crash recovery for d-1: Internal lock error: rejected"));
  }
  // The record is the only trace of the command, so it has to survive a report that did not
  // arrive.
  EXPECT_TRUE(fs::exists(tmp_ / "ongoing" / "d-1"));
  EXPECT_EQ(service_.completions().size(), 1U);

  recover(service_, tracker_);
  EXPECT_EQ(service_.completions().size(), 2U);
  EXPECT_FALSE(fs::exists(tmp_ / "ongoing" / "d-1"));
}

TEST_F(RecoverTest, AScriptGroupThatIsNotOursIsLeftAloneAndTheCommandStillReported) {
  // Group 2 (kernel threads) in another boot, and a record no agent wrote.
  write_record("d-boot", "hc-boot\n2:0:1:another-boot\n", 20s);
  // This group has three fields, where the one above has a fourth naming the boot. Neither may
  // keep its command from being reported.
  write_record("d-odd", "hc-odd\n2:0:1\n", 10s);
  recover(service_, tracker_);
  EXPECT_EQ(service_.completions(),
            (std::vector<Completion>{{"hc-odd", "Failed", std::string(kRestartDiagnostics)},
                                     {"hc-boot", "Failed", std::string(kRestartDiagnostics)}}));
  EXPECT_TRUE(fs::is_empty(tmp_ / "ongoing"));
}

TEST_F(RecoverTest, NothingToRecoverMakesNoCall) {
  // The first call finds no tracking directory at all, the second an empty one. Neither is an
  // error, and neither leads to a call to the service.
  recover(service_, tracker_);
  fs::create_directories(tmp_ / "ongoing");
  recover(service_, tracker_);
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(RecoverTest, UnremovableRecordEndsWithCleaningTheDirectory) {
  // A name that the tracker refuses to build a path for cannot be stopped one by one.
  write_record("d..1", "hc-1", 10s);
  // Older than d..1, so it is next in line when removing that record fails. The whole directory
  // then goes, this file included, after a single completion.
  write_record("d-2", "hc-2", 20s);
  logging::CaptureLogs logs;
  recover(service_, tracker_);
  EXPECT_EQ(service_.completions().size(), 1U);
  EXPECT_TRUE(logs.contains(
      "Failed to clean deployment tracking for d..1: Invalid deployment ID: deployment_id contains "
      "path traversal characters: \"d..1\""));
  EXPECT_FALSE(fs::exists(tmp_ / "ongoing"));
}

// The junk is one second old and so comes before the valid record. The names and contents cover
// empty and blank files, an overlong identifier, bytes that are not UTF-8 and path-like names;
// what is reported for them is left open. An exception out of recover() would fail the test.
TEST_F(RecoverTest, JunkInTheTrackingDirectoryNeverCrashes) {
  struct Junk {
    std::string name;
    std::string content;
  };
  for (const Junk& junk : {
           Junk{"d-empty", ""},
           Junk{"d-blank", " \r\n"},
           Junk{"d-huge", std::string(5000, 'h')},
           Junk{"d-\xc3\xa9t\xc3\xa9", "hc-utf8"},
           Junk{"d-\xff\xfe", "hc-latin1-name"},
           Junk{"d-bytes", "hc-\xff\xfe"},
           Junk{"d-accent", "hc-\xc3\xa9"},
           Junk{"a\\..\\b", "hc-traversal"},
           Junk{"..x", "hc-dots"},
       }) {
    // Clears what the previous entry left, so a failure can be put down to the junk named in the
    // message.
    ASSERT_TRUE(tracker_.clean_all().has_value());
    fs::create_directories(tmp_ / "ongoing" / "a-directory" / "nested");
    write_record("d-valid", "hc-valid", 100s);
    write_record(junk.name, junk.content, 1s);
    logging::CaptureLogs logs;
    recover(service_, tracker_);
    // The second call meets whatever the first left in place, which must not upset it either.
    recover(service_, tracker_);
    EXPECT_FALSE(logs.lines().empty()) << junk.name;
  }
}

TEST_F(RecoverTest, OneRecordThatCannotBeReportedDoesNotStopTheOthers) {
  struct Case {
    std::string what;
    // Puts the record in the way of the genuine older one.
    std::function<void(testing::FakeCommandService&)> newest;
    // A record stays for the stale cleanup or the next start; a dead writer's temporary file
    // never was one and goes.
    bool kept;
  };
  for (const Case& c : {
           Case{"leftover temporary file", [&](auto&) { write_record(".d-new.tmp.4242", "", 10s); },
                false},
           Case{"unreadable content", [&](auto&) { write_record("d-new", " \r\n", 10s); }, true},
           Case{"report failed",
                [&](testing::FakeCommandService& service) {
                  write_record("d-new", "hc-new", 10s);
                  // The single rejection falls on hc-new, because the newer record is reported
                  // first. hc-old then goes through and is the last completion.
                  service.complete_errors = 1;
                },
                true},
       }) {
    ASSERT_TRUE(tracker_.clean_all().has_value());
    testing::FakeCommandService service;
    write_record("d-old", "hc-old", 300s);
    c.newest(service);
    recover(service, tracker_);
    const auto completions = service.completions();
    ASSERT_FALSE(completions.empty()) << c.what;
    // Only the last completion is compared, because the rejected hc-new is listed ahead of it in
    // the third case, while the other two send nothing for the newer file.
    EXPECT_EQ(completions.back(),
              (Completion{"hc-old", "Failed", std::string(kRestartDiagnostics)}))
        << c.what;
    EXPECT_FALSE(fs::exists(tmp_ / "ongoing" / "d-old")) << c.what;
    EXPECT_EQ(!fs::is_empty(tmp_ / "ongoing"), c.kept) << c.what;
  }
}

TEST_F(RecoverTest, ARecordTheServiceRefusesAsCompletedIsRemoved) {
  write_record("d-1", "hc-1", 10s);
  service_.complete_errors = 1;
  // Unlike the rejection in RejectedReportKeepsTheRecordForTheNextStart, this is the service's own
  // answer that the command is completed. Sending it again could not change that, so the record
  // goes even though the report failed.
  service_.complete_error = VelmoraClientError::service(commands::Error(
      commands::ErrorKind::ClientException, "Host command hc-1 is already completed"));
  logging::CaptureLogs logs;
  recover(service_, tracker_);
  EXPECT_TRUE(logs.contains(
      "Failed to report crash recovery for d-1: Velmora command service error: ClientException: "
      "Host command hc-1 is already completed"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(fs::exists(tmp_ / "ongoing" / "d-1"));
}

}  // namespace
}  // namespace velmora::runtime
