/*
 * Runs FileCopier on real files in a temporary directory. A copy takes a source path, an open
 * handle on the destination directory, a file name in it and whether to follow a link at the
 * source. It answers with an outcome and the new file's identity, or with an error. One copier
 * serves several copies in most tests, because what it remembers between calls must not affect the
 * next result.
 */
#include "installer/commands/file_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/temp_dir.h"
#include "system/dir_handle.h"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using Outcome = FileCopier::Outcome;
using system::DirHandle;

DirHandle open(const fs::path& path) {
  auto handle = DirHandle::open_trusted(path);
  EXPECT_TRUE(handle) << path << ": " << handle.error().message();
  return std::move(*handle);
}

// lstat reports a link's own mode, not its target's. The mask drops the file type and keeps the
// permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The copier keeps the last source directory open: every copy must still come from the directory
// its own path names, whatever order the directories come in.
TEST(FileCopier, EachFileLandsInItsOwnDirectoryWithModeAndTimes) {
  testing::TempDir dir;
  const fs::path a = dir.write("src/a/f", "a/f");
  dir.write("src/b/f", "b/f");
  dir.write("src/a/g", "a/g");
  fs::permissions(a, fs::perms(0750));
  // A day back, so a copy that merely got the current time cannot pass for one that kept the
  // source's.
  const auto old = fs::last_write_time(a) - std::chrono::hours(24);
  fs::last_write_time(a, old);
  fs::create_directories(dir / "dst/a");
  fs::create_directories(dir / "dst/b");
  // An existing file takes the source's bits, not only its content.
  dir.write("dst/a/f", "old content that is longer");
  fs::permissions(dir / "dst/a/f", fs::perms(0600));

  FileCopier copier;
  // The order switches between a and b and returns to each. Every file holds its own relative
  // name, so a read from a stale directory shows up as the wrong content. The repeats also copy
  // over files that already exist.
  for (const char* name : {"a/f", "b/f", "a/g", "b/f", "a/f"}) {
    const fs::path relative(name);
    auto copied = copier.copy(dir / "src" / name, open(dir / "dst" / relative.parent_path()),
                              relative.filename(), false);
    ASSERT_TRUE(copied) << name << ": " << copied.error().message();
    EXPECT_EQ(copied->outcome, Outcome::Copied);
    EXPECT_EQ(read_file(dir / "dst" / name), name);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "dst" / name).c_str(), &st), 0);
    // The returned id must be that of the file now at the destination, by device and inode.
    EXPECT_EQ(copied->id, (system::FileId{st.st_dev, st.st_ino}));
  }
  EXPECT_EQ(mode_of(dir / "dst/a/f"), 0750u);
  EXPECT_EQ(fs::last_write_time(dir / "dst/a/f"), old);
}

TEST(FileCopier, ALinkAtTheSourceIsReportedUnlessFollowed) {
  testing::TempDir dir;
  dir.write("src/target", "target");
  fs::create_symlink("target", dir / "src/link");
  fs::create_directories(dir / "dst");

  FileCopier copier;
  const DirHandle dst = open(dir / "dst");
  auto reported = copier.copy(dir / "src/link", dst, "link", false);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->outcome, Outcome::SourceIsLink);
  // symlink_status sees the link itself. A link copied here would point at a missing dst/target,
  // and a plain exists() would call it absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/link")));

  auto followed = copier.copy(dir / "src/link", dst, "link", true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->outcome, Outcome::Copied);
  EXPECT_FALSE(fs::is_symlink(dir / "dst/link"));
  EXPECT_EQ(read_file(dir / "dst/link"), "target");
}

// A failed lookup must not be remembered: the directory can appear before the next copy.
TEST(FileCopier, ASourceDirectoryMissingAtOneCopyIsFoundAtTheNext) {
  testing::TempDir dir;
  fs::create_directories(dir / "dst");
  const DirHandle dst = open(dir / "dst");
  FileCopier copier;
  // The same copier is used for both attempts; a new one would have nothing to remember.
  auto missing = copier.copy(dir / "later/f", dst, "f", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  dir.write("later/f", "f");
  ASSERT_TRUE(copier.copy(dir / "later/f", dst, "f", false));
  EXPECT_EQ(read_file(dir / "dst/f"), "f");
}

TEST(FileCopier, OnlyRegularFilesAreCopied) {
  testing::TempDir dir;
  fs::create_directories(dir / "src/sub");
  // Nothing opens the writing end, so an ordinary blocking open for reading would hang here rather
  // than fail.
  ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0644), 0);
  fs::create_directories(dir / "dst");
  const DirHandle dst = open(dir / "dst");
  FileCopier copier;
  for (const char* name : {"fifo", "sub"}) {
    auto refused = copier.copy(dir / "src" / name, dst, name, false);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::errc::not_supported) << name;
  }
}

}  // namespace
}  // namespace velmora::installer
