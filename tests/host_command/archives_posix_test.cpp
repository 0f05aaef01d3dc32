// The modes of the deployment-instructions tracking files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host_command/deployment_archives.h"
#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// The instructions directory is made first because the tracking files are written straight into
// it. It may already exist on a second call.
DeploymentArchives archives_in(const TempDir& dir) {
  fs::create_directories(dir / "deployment-instructions");
  return DeploymentArchives(dir.path(), dir / "deployment-instructions", 5);
}

// The mask drops the file type bits that st_mode also carries, leaving only the permissions.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777U;
}

TEST(DeploymentArchives, TrackingFilesHoldTheLatestPathWithTheConfiguredMode) {
  TempDir dir;
  // Both rounds share one directory, so the second finds files left with mode 0644 and shows that
  // rewriting them brings the mode down to 0600.
  for (bool restrict : {false, true}) {
    DeploymentArchives archives = archives_in(dir).with_restrict_permissions(restrict);
    ASSERT_TRUE(archives.update_most_recent("g", dir / "g" / "d-1"));
    // The second update must replace the first: the file is expected to hold exactly the path of
    // d-2, with no line end.
    ASSERT_TRUE(archives.update_most_recent("g", dir / "g" / "d-2"));
    ASSERT_TRUE(archives.update_last_successful("g", dir / "g" / "d-1"));
    const fs::path most_recent = dir / "deployment-instructions" / "g_most_recent_install";
    EXPECT_EQ(velmora::testing::read_file(most_recent), (dir / "g" / "d-2").string());
    EXPECT_EQ(archives.most_recent_dir("g"), dir / "g" / "d-2");
    EXPECT_EQ(archives.last_successful_dir("g"), dir / "g" / "d-1");
    unsigned expected = restrict ? 0600U : 0644U;
    EXPECT_EQ(mode_of(most_recent), expected);
    EXPECT_EQ(mode_of(dir / "deployment-instructions" / "g_last_successful_install"), expected);
  }
}

}  // namespace
}  // namespace velmora::host_command
