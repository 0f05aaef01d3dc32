// Tracking records among what only POSIX file systems have: names that are not UTF-8, symbolic
// links, and a small file system to fill.
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/tracker_fixture.h"
#include "support/small_file_system.h"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TrackerTest;

TEST_F(TrackerTest, ANewestRecordNamedOutsideUtf8IsAnInvalidIdError) {
  write_record("d-\xff", "hc-1", 1s);
  auto active = make_tracker().get_active_deployment();
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().text(), "Invalid deployment ID: Invalid file name");
}

TEST_F(TrackerTest, DirectoriesAndLinksAreNotRecords) {
  write_record("d-1", "hc-1", 100s);
  fs::create_directories(dir() / "d-dir");
  fs::create_symlink(dir() / "d-1", dir() / "d-link");
  EXPECT_EQ(make_tracker().get_active_deployment().value(), (ActiveDeployment{"d-1", "hc-1"}));
}

// What the command processor reports when it cannot record a command names the file and the
// reason; the record that was there stays whole.
TEST_F(TrackerTest, AFullDiskNamesTheRecordAndLeavesTheOldOneWhole) {
  velmora::testing::SmallFileSystem disk(16 * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.why_not();
  }
  FileBasedDeploymentTracker tracker(disk / "ongoing", FileBasedDeploymentTracker::kDefaultStaleAge,
                                     std::make_shared<system::WindowsFileOperations>(), false,
                                     clock_);
  ASSERT_TRUE(tracker.start_tracking("d-1", "hc-1").has_value());
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      filler.flush();
    }
  }
  const CommandOutcome outcome{"Succeeded", std::string(8192, 'x')};
  auto recorded = tracker.record_outcome("d-1", "hc-1", outcome);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().text(),
            "IO error: " + (disk / "ongoing" / "d-1").string() + ": No space left on device");
  EXPECT_EQ(testing::read_file(disk / "ongoing" / "d-1"), "hc-1");
}

}  // namespace
}  // namespace velmora::runtime
