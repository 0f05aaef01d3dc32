// Local directory revisions holding symbolic links, or copied onto a full disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "host_command/download_command_fixture.h"
#include "support/small_file_system.h"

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

// On a full disk the copy names the file it was writing, not only the one it read.
TEST(LocalDirectoryDownloader, AFullDiskNamesTheCopyBeingWritten) {
  testing::TempDir tmp;
  tmp.write("src/scripts/big", std::string(64 * 1024, 'b'));
  testing::SmallFileSystem disk(16 * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.why_not();
  }
  LocalDirectoryDownloader downloader(tmp / "src", disk / "archive");
  const auto r = downloader.download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("Failed to copy {} to {}: {} to {}: No space left on device",
                        (tmp / "src").string(), (disk / "archive").string(),
                        (tmp / "src" / "scripts" / "big").string(),
                        (disk / "archive" / "scripts" / "big").string()));
}

}  // namespace
}  // namespace velmora::host_command
