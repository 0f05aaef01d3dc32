// Local directory revisions holding symbolic links.
#include <gtest/gtest.h>

#include "host_command/download_command_fixture.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using deployment_specification::LocalRevision;
using deployment_specification::RevisionSource;
using test::DownloadCommandTest;

// Links are copied as links, so the symbolic-link check sees them as it does in archives.
TEST_F(DownloadCommandTest, LinksInALocalDirectoryAreRefusedLikeLinksInArchives) {
  tmp_.write("src/appspec.yml", "version: 0.0");
  fs::create_symlink(tmp_ / "src" / "appspec.yml", tmp_ / "src" / "alias");
  config_.hardening.reject_symlinks_in_bundle = true;
  const auto r = command().execute(spec("d-2", LocalRevision{(tmp_ / "src").string(), "directory"},
                                        RevisionSource::LocalDirectory));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "Bundle rejected: archive contains symbolic link 'alias' -> "))
      << r.error().message();
}

}  // namespace
}  // namespace velmora::host_command
