#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "application_specification/app_spec.h"
#include "support/temp_dir.h"

namespace velmora::application_specification {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What stands at the AppSpec's path comes from the bundle: it may be a pipe, a device or a link to
// a host file. Only a regular file inside the revision is read, and nothing else is ever quoted.
TEST(AppSpecFromRevisionFile, ReadsOnlyARegularFileInsideTheRevision) {
  testing::TempDir dir;
  const fs::path revision = dir / "revision";
  dir.write("revision/conf/real.yml", "version: 0.0\nos: linux\n");
  dir.write("host-secret", "top-secret-line: 1\n");
  fs::create_symlink("conf/real.yml", revision / "inside.yml");
  fs::create_symlink(dir / "host-secret", revision / "outside.yml");
  fs::create_symlink("/dev/zero", revision / "zero.yml");
  ASSERT_EQ(::mkfifo((revision / "fifo.yml").c_str(), 0600), 0);

  EXPECT_TRUE(AppSpec::from_revision_file(revision, revision / "conf" / "real.yml"));
  EXPECT_TRUE(AppSpec::from_revision_file(revision, revision / "inside.yml"));

  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c :
       {Case{"outside.yml", "the AppSpec file resolves outside the revision"},
        Case{"zero.yml", "the AppSpec file resolves outside the revision"},
        Case{"fifo.yml", "not a regular file"}, Case{"conf", "not a regular file"}}) {
    auto refused = AppSpec::from_revision_file(revision, revision / c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), ParseError::io(c.error)) << c.name;
    EXPECT_THAT(refused.error().text(), Not(HasSubstr("top-secret"))) << c.name;
  }
  // The plain reader does not wait on a pipe or read a device either.
  EXPECT_EQ(AppSpec::from_file(revision / "fifo.yml").error(),
            ParseError::io("not a regular file"));
  EXPECT_EQ(AppSpec::from_file("/dev/zero").error(), ParseError::io("not a regular file"));
}

}  // namespace
}  // namespace velmora::application_specification
