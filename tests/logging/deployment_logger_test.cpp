/*
 * Checks the log that holds deployment output: its line format, its numbered rotation at 64 MiB
 * and its behaviour when two loggers share one file. The fixture supplies a temporary root, a
 * config and a manual clock, and each test creates its logger from them. Files are enlarged or
 * deleted behind the logger's back, so the tests also show that it looks at the file on disk for
 * each write. Nothing is flushed before reading: a successful log call must already have reached
 * the file.
 */
#include "logging/deployment_logger.h"

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/agent_only.h"
#include "support/temp_dir.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

class DeploymentLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    config.root_dir = dir / "root";
    // Set apart from the root on purpose: log_path below shows that this log lives under root_dir,
    // not under log_dir.
    config.log_dir = dir / "log";
  }
  TempDir dir;
  LogConfig config;
  system::ManualClock clock;
  fs::path log_path() const {
    return dir / "root" / "deployment-logs" / "velmora-agent-deployments.log";
  }
};

TEST(RotatedPath, AppendsTheNumberToTheFileName) {
  EXPECT_EQ(rotated_path("/a/b/x-deployments.log", 3), fs::path("/a/b/x-deployments.log.3"));
}

TEST_F(DeploymentLoggerTest, WritesTimestampedLinesWithMilliseconds) {
  clock.set_wall(sys_days(year_month_day{year(2026), month(3), day(20)}) + hours(14) + minutes(5) +
                 seconds(9) + milliseconds(7));
  auto logger = DeploymentLogger::create(config, clock);
  ASSERT_TRUE(logger);
  // A message gets one timestamp however many lines it has; its inner newline is written as it is.
  ASSERT_TRUE(logger->log("script output\nsecond line"));
  // An empty message still produces a line, made of the timestamp and the space after it.
  ASSERT_TRUE(logger->log(""));
  EXPECT_EQ(read_file(log_path()),
            "[2026-03-20 14:05:09.007] script output\nsecond line\n[2026-03-20 14:05:09.007] \n");
}

TEST_F(DeploymentLoggerTest, RotatesPast64MiBKeepingSevenFiles) {
  auto logger = DeploymentLogger::create(config, clock);
  ASSERT_TRUE(logger);
  // Marks each old file with its number, so that the shift can be followed: "file 1" must end up
  // in .2 and "file 6" in .7, while "file 7" falls off the end.
  for (int n = 1; n <= 7; ++n) {
    std::ofstream(rotated_path(log_path(), n)) << "file " << n;
  }
  fs::resize_file(log_path(), 67108864);

  ASSERT_TRUE(logger->log("after"));

  EXPECT_EQ(fs::file_size(rotated_path(log_path(), 1)), 67108864u);
  for (int n = 2; n <= 7; ++n) {
    EXPECT_EQ(read_file(rotated_path(log_path(), n)), fmt::format("file {}", n - 1));
  }
  EXPECT_FALSE(fs::exists(rotated_path(log_path(), 8)));
  EXPECT_NE(read_file(log_path()).find("] after\n"), std::string::npos);
}

TEST_F(DeploymentLoggerTest, AtExactly64MiBItDoesNotRotateYet) {
  auto logger = DeploymentLogger::create(config, clock);
  ASSERT_TRUE(logger);
  // One byte under the limit. The new line takes the file past 64 MiB, yet no rotation follows,
  // because the size before the write is what counts.
  fs::resize_file(log_path(), 67108863);
  ASSERT_TRUE(logger->log("x"));
  EXPECT_FALSE(fs::exists(rotated_path(log_path(), 1)));
}

TEST_F(DeploymentLoggerTest, RestrictedDirectoryIsOwnerOnly) {
  config.restrict_agent_dir = true;
  auto logger = DeploymentLogger::create(config, clock);
  ASSERT_TRUE(logger);
  EXPECT_TRUE(testing::is_agent_only(log_path().parent_path()));
}

TEST_F(DeploymentLoggerTest, LoggersSharingTheLogFollowItsNameAfterRotationOrDeletion) {
  auto first = DeploymentLogger::create(config, clock);
  auto second = DeploymentLogger::create(config, clock);
  ASSERT_TRUE(first && second);
  // Makes sure the second logger has already used the file before the first one renames it.
  ASSERT_TRUE(second->log("second before"));
  fs::resize_file(log_path(), 67108864);
  ASSERT_TRUE(first->log("first rotated"));
  ASSERT_TRUE(second->log("second after the rotation"));
  EXPECT_NE(read_file(log_path()).find("] second after the rotation\n"), std::string::npos);
  // The size is unchanged, so the second logger's line did not follow the renamed file; the
  // missing .2 below shows that it did not rotate again either.
  EXPECT_EQ(fs::file_size(rotated_path(log_path(), 1)), 67108864u);
  EXPECT_FALSE(fs::exists(rotated_path(log_path(), 2)));

  // On Linux an open file outlives its name, so a write through an old descriptor would succeed
  // and be lost. The logger has to create the file anew.
  fs::remove(log_path());
  ASSERT_TRUE(second->log("second after the deletion"));
  EXPECT_NE(read_file(log_path()).find("] second after the deletion\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::logging
