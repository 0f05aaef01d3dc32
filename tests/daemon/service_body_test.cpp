/*
 * Runs the service body against a recording status reporter and checks which reports it makes, in
 * which order, and what it leaves on disk when startup fails. The reporter can refuse one named
 * report, and PROGRAMDATA points into a temporary directory, so configuration, logs and version
 * file stay inside the test. Startup failures are looked for in the bootstrap log. The last test
 * checks the time stamp arithmetic on its own.
 */
#include "daemon/service_body.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::daemon::windows_service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Records every report; `fail` names the report that the service manager refuses.
class RecordingStatus final : public StatusReporter {
 public:
  explicit RecordingStatus(std::string fail = "") : fail_(std::move(fail)) {}
  std::expected<void, ServiceError> start_pending() override { return record("start_pending"); }
  std::expected<void, ServiceError> running() override { return record("running"); }
  std::expected<void, ServiceError> stopped(int exit_code) override {
    // Read before the report is recorded, so the copy holds what a process ended at this moment
    // would have left behind.
    if (!watched_file.empty())
      watched_at_stop = read_file(watched_file);
    return record("stopped " + std::to_string(exit_code));
  }
  void stopping(std::chrono::milliseconds) override { (void)record("stopping"); }
  std::vector<std::string> reports;
  // The content of `watched_file` when the stopped report was made.
  fs::path watched_file;
  std::string watched_at_stop;

 private:
  // The report is stored before the refusal is decided, so a refused report appears in reports
  // too.
  std::expected<void, ServiceError> record(std::string report) {
    reports.push_back(report);
    if (report == fail_)
      return std::unexpected(ServiceError::message("The handle is invalid."));
    return {};
  }
  std::string fail_;
};

// The service body finds its files below PROGRAMDATA; point it into the test's directory.
class ServiceBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("PROGRAMDATA"))
      saved_ = old;
    ::setenv("PROGRAMDATA", dir.path().string().c_str(), 1);
    fs::create_directories(base());
  }
  // The environment belongs to the whole process, so the old value is put back, or the variable is
  // removed if there was none.
  void TearDown() override {
    if (saved_) {
      ::setenv("PROGRAMDATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("PROGRAMDATA");
    }
  }
  fs::path base() const { return dir / "Tandrel" / "Velmora"; }
  fs::path bootstrap_log() const { return base() / "log" / "service-bootstrap.log"; }

  TempDir dir;

 private:
  std::optional<std::string> saved_;
};

TEST_F(ServiceBodyTest, ABrokenConfigurationStopsWithExitCodeOneAndABootstrapLine) {
  dir.write("Tandrel/Velmora/conf.yml", "verbose: [unclosed\n");
  RecordingStatus status;
  run_service_body(status, ShutdownFlag());
  EXPECT_EQ(status.reports, (std::vector<std::string>{"start_pending", "stopped 1"}));
  const std::string log = read_file(bootstrap_log());
  EXPECT_TRUE(log.starts_with("[SystemTime { intervals: ")) << log;
  EXPECT_NE(log.find("conf.yml"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // The normal agent log must not exist: a failure this early goes to the bootstrap log.
  EXPECT_FALSE(fs::exists(base() / "log" / "velmora-agent.log"));
}

// The process may end as soon as the service manager hears of the stop.
TEST_F(ServiceBodyTest, TheBootstrapLineIsWrittenBeforeTheStoppedReport) {
  dir.write("Tandrel/Velmora/conf.yml", "verbose: [unclosed\n");
  RecordingStatus status;
  status.watched_file = bootstrap_log();
  run_service_body(status, ShutdownFlag());
  EXPECT_EQ(status.reports, (std::vector<std::string>{"start_pending", "stopped 1"}));
  EXPECT_EQ(status.watched_at_stop, read_file(bootstrap_log()));
  EXPECT_NE(status.watched_at_stop.find("conf.yml"), std::string::npos);
}

TEST_F(ServiceBodyTest, ARefusedStartPendingEndsAtOnceWithABootstrapLine) {
  RecordingStatus status("start_pending");
  run_service_body(status, ShutdownFlag());
  // No stopped report follows a refused start_pending, unlike a refused running report.
  EXPECT_EQ(status.reports, (std::vector<std::string>{"start_pending"}));
  EXPECT_NE(read_file(bootstrap_log()).find("] The handle is invalid.\n"), std::string::npos);
}

// No conf.yml is written here and startup still gets as far as the running report, so a missing
// file is no error. The version file is written even though the report is refused.
TEST_F(ServiceBodyTest, ARefusedRunningReportStopsBeforeTheWorker) {
  RecordingStatus status("running");
  run_service_body(status, ShutdownFlag());
  EXPECT_EQ(status.reports, (std::vector<std::string>{"start_pending", "running", "stopped 1"}));
  EXPECT_EQ(read_file(base() / ".version"), "agent_version: 2.1.0-9745926189");
  EXPECT_NE(read_file(bootstrap_log()).find("] The handle is invalid.\n"), std::string::npos);
}

// From 1601 to 1970 there are 11644473600 s, each worth 10,000,000 ticks of 100 ns, which gives
// the first value; one more second adds 10,000,000.
TEST(RawSystemTime, CountsHundredsOfNanosecondsSince1601) {
  EXPECT_EQ(raw_system_time(std::chrono::system_clock::time_point{}), 116444736000000000u);
  EXPECT_EQ(raw_system_time(std::chrono::system_clock::time_point{} + std::chrono::seconds(1)),
            116444736010000000u);
}

}  // namespace
}  // namespace velmora::daemon::windows_service
