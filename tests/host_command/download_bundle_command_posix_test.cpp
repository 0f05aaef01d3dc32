// Local directory revisions holding symbolic links, or copied onto a full disk.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "host_command/download_command_fixture.h"
#include "host_command/extracted_tree.h"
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

// The copy makes each entry as the walk over an extracted tree would leave it, without walking it
// again: the owner is the agent's, and no set-id or foreign write bit survives. What an earlier
// attempt left in the archive does not stay.
TEST_F(DownloadCommandTest, ALocalDirectoryIsCopiedAsSafeAsAnExtractedTree) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "ownership is only restored by root";
  }
  tmp_.write("src/appspec.yml", "version: 0.0");
  tmp_.write("src/scripts/stop.sh", "#!/bin/sh\n");
  const std::vector<std::pair<const char*, mode_t>> modes = {
      {"", 0777}, {"appspec.yml", 0666}, {"scripts", 02777}, {"scripts/stop.sh", 04777}};
  for (const auto& [entry, mode] : modes) {
    ASSERT_EQ(::chown((tmp_ / "src" / entry).c_str(), 1000, 1000), 0) << entry;
    ASSERT_EQ(::chmod((tmp_ / "src" / entry).c_str(), mode), 0) << entry;
  }
  // With no umask to take them, only the copy itself keeps the foreign write bits away.
  struct Umask {
    mode_t before = ::umask(0);
    ~Umask() { ::umask(before); }
  } no_umask;
  tmp_.write("archive-left-over", "");
  const fs::path archive = dir("d-3") / "deployment-archive";
  fs::create_directories(archive);
  fs::copy_file(tmp_ / "archive-left-over", archive / "left-over");
  ASSERT_TRUE(command().execute(spec("d-3", LocalRevision{(tmp_ / "src").string(), "directory"},
                                     RevisionSource::LocalDirectory)));
  EXPECT_FALSE(fs::exists(archive / "left-over"));
  for (const auto& [entry, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::lstat((archive / entry).c_str(), &st), 0) << entry;
    EXPECT_EQ(st.st_uid, 0u) << entry;
    EXPECT_EQ(st.st_gid, 0u) << entry;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IWGRP | S_IWOTH), 0u)
        << entry << " mode " << std::oct << st.st_mode;
  }
  EXPECT_EQ(fs::status(archive / "scripts" / "stop.sh").permissions(), fs::perms(0755));
}

// Nested deeper than an extracted tree may be, a directory is refused in the same words, and
// nothing of it stays.
TEST_F(DownloadCommandTest, ALocalDirectoryNestedTooDeeplyIsRefusedAndRemoved) {
  tmp_.write("src/appspec.yml", "version: 0.0");
  fs::path deep = tmp_ / "src";
  std::string relative;
  for (std::size_t level = 0; level <= kMaxTreeDepth; ++level) {
    deep /= "d";
    relative += level == 0 ? "d" : "/d";
  }
  fs::create_directories(deep);
  const auto r = command().execute(spec("d-4", LocalRevision{(tmp_ / "src").string(), "directory"},
                                        RevisionSource::LocalDirectory));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), too_deep_error(relative).text());
  EXPECT_FALSE(fs::exists(dir("d-4") / "deployment-archive"));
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
