// Tracking records among what only POSIX file systems have: names that are not UTF-8, and
// symbolic links.
#include <gtest/gtest.h>

#include "runtime/tracker_fixture.h"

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

}  // namespace
}  // namespace velmora::runtime
