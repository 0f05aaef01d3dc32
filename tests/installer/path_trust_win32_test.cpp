// The clean-up follows a link among a recorded path's ancestors only when an administrator made
// it. Under Wine the link is a Unix link planted in the prefix, owned by the one Unix user Wine
// runs as, which is neither SYSTEM nor the administrators.
#include "installer/commands/path_trust.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/unix_link.h"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PathTrustWin32, ALinkAUserCouldHavePlantedIsNotFollowed) {
  TempDir dir;
  TempDir elsewhere;
  elsewhere.write("victim.txt", "theirs");
  if (!testing::plant_unix_link(elsewhere.path(), dir / "app"))
    GTEST_SKIP() << testing::kNoUnixLinks;
  EXPECT_FALSE(ancestors_trusted(dir / "app" / "victim.txt"));
}

TEST(PathTrustWin32, PathsWithoutLinksAndMissingAncestorsAreTrusted) {
  TempDir dir;
  dir.write("app/file.txt", "x");
  EXPECT_TRUE(ancestors_trusted(dir / "app" / "file.txt"));
  EXPECT_TRUE(ancestors_trusted(dir / "missing" / "deeper" / "file.txt"));
}

}  // namespace
}  // namespace velmora::installer
