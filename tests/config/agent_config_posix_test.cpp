// The configuration reader's error causes are the system's own texts; on Linux a directory given
// as the file reads as "Is a directory" (Windows answers access denied for the same mistake).
#include <gtest/gtest.h>

#include "config/agent_config.h"
#include "support/temp_dir.h"

namespace velmora::config {
namespace {

TEST(FromFilePosix, ADirectoryIsAReadErrorWithTheSystemText) {
  velmora::testing::TempDir dir;
  const auto config = AgentConfig::from_file(dir.path());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().cause(), "Is a directory");
}

}  // namespace
}  // namespace velmora::config
