// Folders reached on Windows. Under Wine the links are Unix links planted in the prefix: a link to
// a folder shows as a reparse point in its parent's listing, and it is owned by the one Unix user
// Wine runs as, which is neither SYSTEM nor the administrators.
#include "system/dir_handle.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/unix_link.h"
#include "system/wide_text.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Uses one link in two ways: on the path given to open_trusted, and below a handle that is already
// open. The two refusals carry different codes.
TEST(DirHandleWin32, ALinkAUserCouldHavePlantedOnTheWayIsNotFollowed) {
  TempDir dir;
  // A second temporary directory puts the target outside the tree being opened.
  TempDir elsewhere;
  elsewhere.write("victim/file.txt", "theirs");
  if (!testing::plant_unix_link(elsewhere.path(), dir / "app"))
    GTEST_SKIP() << testing::kNoUnixLinks;

  // The link is in the middle of the path and its owner is not a trusted one, so the whole path is
  // refused although the target exists.
  auto through = DirHandle::open_trusted(dir / "app" / "victim");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), DirHandleErrc::UntrustedLink);

  auto top = DirHandle::open_trusted(dir.path());
  ASSERT_TRUE(top) << top.error().message();
  // Below a handle the owner does not matter: no link is followed.
  auto below = top->open_dir("app/victim");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), DirHandleErrc::LinkNotFollowed);
  // The link can still be looked at, and it is reported as a link and not as the folder behind it.
  auto status = top->status("app");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->type, EntryType::Link);
}

TEST(DirHandleWin32, EntriesHaveIdentitiesThatTellObjectsApart) {
  TempDir dir;
  dir.write("a/one.txt", "1");
  dir.write("a/two.txt", "2");
  auto top = DirHandle::open_trusted(dir.path());
  ASSERT_TRUE(top) << top.error().message();
  auto a = top->open_dir("a");
  ASSERT_TRUE(a) << a.error().message();
  auto one = a->status("one.txt");
  auto two = a->status("two.txt");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->type, EntryType::Regular);
  // An all-default identity would mean that none was read, and comparisons between such values
  // would prove nothing.
  EXPECT_NE(one->id, FileId{});
  EXPECT_NE(one->id, two->id);
  // The identity read by name through the parent must equal the one read from the folder's own
  // handle, or the two could not be compared.
  EXPECT_EQ(top->status("a")->id, a->id());

  // The same name, another object: what a replacement behind the agent's back looks like.
  dir.write("a/new.txt", "new");
  // Moves new.txt over one.txt, so the name stays while the object behind it changes. The identity
  // saved in `one` is still that of the replaced file.
  ASSERT_TRUE(::MoveFileExW(extended_path(dir / "a" / "new.txt").c_str(),
                            extended_path(dir / "a" / "one.txt").c_str(),
                            MOVEFILE_REPLACE_EXISTING));
  EXPECT_NE(a->status("one.txt")->id, one->id);
}

// Checks that failures arrive as std::errc conditions, which callers can compare without knowing
// Windows error numbers, and that names reaching beyond the folder are refused.
TEST(DirHandleWin32, ChangesStayInTheFolderAndReportPortableErrors) {
  TempDir dir;
  auto top = DirHandle::open_trusted(dir.path());
  ASSERT_TRUE(top) << top.error().message();

  auto made = top->make_dir("sub");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->type, EntryType::Directory);
  EXPECT_EQ(top->make_dir("sub").error(), std::errc::file_exists);
  EXPECT_EQ(top->status("missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(top->open_dir("missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(top->remove_file("sub").error(), std::errc::is_a_directory);

  // Gives the folder some content, so that remove_dir has a reason to fail.
  dir.write("sub/file.txt", "x");
  EXPECT_EQ(top->remove_dir("sub").error(), std::errc::directory_not_empty);
  // The parent, a path of two components, a wildcard that a listing search would match against
  // other entries, and a drive path: none is a plain name of one entry.
  for (const char* bad : {"..", "a/b", "*", "C:\\x"})
    EXPECT_EQ(top->status(bad).error(), DirHandleErrc::OutsideDirectory) << bad;
  // Enters sub, returns to the top and then climbs above it. open_dir takes several components, so
  // the check has to cover the path as a whole.
  EXPECT_EQ(top->open_dir("sub/../..").error(), DirHandleErrc::OutsideDirectory);

  auto sub = top->open_dir("sub");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->remove_file("file.txt"));
  EXPECT_FALSE(fs::exists(dir / "sub" / "file.txt"));
}

TEST(DirHandleWin32, AHeldFolderCannotBeRenamedFromUnderIt) {
  TempDir dir;
  dir.write("site/index.html", "x");
  auto top = DirHandle::open_trusted(dir.path());
  ASSERT_TRUE(top);
  // Both handles stay open to the end of the test; it is the open one on site that blocks the
  // rename.
  auto site = top->open_dir("site");
  ASSERT_TRUE(site);
  const std::wstring from = extended_path(dir / "site");
  const std::wstring to = extended_path(dir / "moved");
  EXPECT_FALSE(::MoveFileExW(from.c_str(), to.c_str(), 0));
  // Asked straight after the failed move, before another call can replace the code. A sharing
  // violation shows that the open handle was the cause, and not missing rights or a bad path.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

}  // namespace
}  // namespace velmora::system
