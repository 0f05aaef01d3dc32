// On Linux a directory at the file's place opens and then fails to read: an I/O error, not an
// absent file. (Windows refuses to open it at all, which counts as not readable.)
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "ulvax_clients/credentials.h"

namespace velmora::ulvax_clients {
namespace {

TEST(CredentialsLoadPosix, ADirectoryIsAnIoError) {
  velmora::testing::TempDir dir;
  auto directory = Credentials::load(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), CredentialsError::Kind::Io);
  EXPECT_TRUE(directory.error().text().starts_with("IO error: ")) << directory.error().text();
}

}  // namespace
}  // namespace velmora::ulvax_clients
