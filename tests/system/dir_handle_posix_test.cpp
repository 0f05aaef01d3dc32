/*
 * Checks DirHandle on POSIX against real directories and links. Paths given to open_trusted may
 * pass through links under strict conditions, while names given to an open handle may pass through
 * none and may not leave its directory. Results are compared by device and inode, so a test sees
 * which object was reached and not just which path text came back.
 */
#include "system/dir_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "system/dir_handle_posix.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Stands for an owner other than root; no such account has to exist for lchown.
constexpr uid_t kNobody = 65534;

FileId id_of(const fs::path& path) {
  // lstat does not follow a final link, so the identity is that of the named entry itself.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Which links the one way in from path text follows: only those an administrator made.
TEST(DirHandleOpenTrusted, FollowsOnlyLinksAnAdministratorMade) {
  // Giving a link to another owner with lchown takes root, and the links counted as an
  // administrator's here are those root owns.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "links of another owner need root";
  }
  TempDir dir;
  fs::create_directories(dir / "real/inner");
  struct Case {
    std::string parent;  // holds the link
    mode_t parent_mode;
    uid_t link_owner;
    bool followed;
  };
  // Both the link's owner and its parent's mode count. Root's link is followed from a 0755 parent,
  // and from 01777 too, where the sticky bit stops other users from replacing it. With 0777 or
  // 0775 and no sticky bit others could swap the link, so even root's is refused; a link owned by
  // another user is refused whatever the mode.
  for (const Case& c :
       {Case{"admin", 0755, 0, true}, Case{"sticky", 01777, 0, true},
        Case{"users-own", 0755, kNobody, false}, Case{"world-writable", 0777, 0, false},
        Case{"group-writable", 0775, 0, false}}) {
    const fs::path parent = dir / c.parent;
    fs::create_directories(parent);
    // Set explicitly, since the umask narrows the mode that create_directories gives.
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    fs::create_directory_symlink(dir / "real", parent / "link");
    ASSERT_EQ(::lchown((parent / "link").c_str(), c.link_owner, c.link_owner), 0);
    auto opened = DirHandle::open_trusted(parent / "link" / "inner");
    if (c.followed) {
      ASSERT_TRUE(opened) << c.parent << ": " << opened.error().message();
      // The identity is that of the real directory, while path() keeps the text it was opened by,
      // link included.
      EXPECT_EQ(opened->id(), id_of(dir / "real/inner")) << c.parent;
      EXPECT_EQ(opened->path(), parent / "link" / "inner");
    } else {
      ASSERT_FALSE(opened) << c.parent;
      EXPECT_EQ(opened.error(), DirHandleErrc::UntrustedLink) << c.parent;
    }
  }
  // Relative links resolve from the directory holding them, as the kernel resolves them.
  fs::create_directory_symlink("../real", dir / "admin" / "relative");
  auto relative = DirHandle::open_trusted(dir / "admin" / "relative" / "inner");
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(relative->id(), id_of(dir / "real/inner"));
  // The link names itself, so following it must end in an error and not go on for ever.
  fs::create_directory_symlink("loop", dir / "admin" / "loop");
  EXPECT_EQ(DirHandle::open_trusted(dir / "admin" / "loop").error(),
            std::errc::too_many_symbolic_link_levels);
  dir.write("file", "");
  EXPECT_EQ(DirHandle::open_trusted(dir / "file").error(), std::errc::not_a_directory);
}

class DirHandleBelow : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter chooses openat2 or the component-by-component walk; both must give the same
  // results.
  void SetUp() override { set_openat2_enabled(GetParam()); }
  // The switch is not tied to one test, so it is turned back on for those that run later.
  void TearDown() override { set_openat2_enabled(true); }
};

// Below a handle nothing is followed and nothing outside it is reached, with openat2 and with the
// walk older kernels get.
TEST_P(DirHandleBelow, FollowsNoLinkAndNeverLeaves) {
  TempDir dir;
  fs::create_directories(dir / "top/a/b");
  fs::create_directories(dir / "victim/b");
  // One link leads outside the top directory, the other stays inside it. Both must be refused,
  // which shows that the rule is about links and not only about where they lead.
  fs::create_directory_symlink(dir / "victim", dir / "top/link");
  fs::create_directory_symlink("a", dir / "top/relative-link");
  auto top = DirHandle::open_trusted(dir / "top");
  ASSERT_TRUE(top) << top.error().message();

  auto below = top->open_dir("a/b");
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_EQ(below->id(), id_of(dir / "top/a/b"));
  EXPECT_EQ(below->path(), dir / "top/a/b");

  struct Case {
    std::string relative;
    std::error_code error;
  };
  // Covers a link as the last component and as a middle one. "a/../../victim" enters a, returns to
  // top and then climbs above it; an absolute path is outside by its form alone. The missing name
  // shows that an ordinary error is passed on unchanged.
  for (const Case& c :
       {Case{"link", make_error_code(DirHandleErrc::LinkNotFollowed)},
        Case{"link/b", make_error_code(DirHandleErrc::LinkNotFollowed)},
        Case{"relative-link/b", make_error_code(DirHandleErrc::LinkNotFollowed)},
        Case{"a/../../victim", make_error_code(DirHandleErrc::OutsideDirectory)},
        Case{(dir / "victim").string(), make_error_code(DirHandleErrc::OutsideDirectory)},
        Case{"missing", std::make_error_code(std::errc::no_such_file_or_directory)}}) {
    auto refused = top->open_dir(c.relative);
    ASSERT_FALSE(refused) << c.relative;
    EXPECT_EQ(refused.error(), c.error) << c.relative << ": " << refused.error().message();
  }
}

// Bool() supplies false and true, so the test runs once for each way of opening.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, DirHandleBelow, ::testing::Bool());

// Works on single entries of one handle: creating, asking the status of and removing them, with a
// link to another directory as the trap.
TEST(DirHandle, ChangesEntriesOnlyInItsOwnDirectory) {
  TempDir dir;
  fs::create_directories(dir / "top");
  dir.write("victim/file", "keep");
  fs::create_directory_symlink(dir / "victim", dir / "top/link");
  auto top = DirHandle::open_trusted(dir / "top");
  ASSERT_TRUE(top);

  auto made = top->make_dir("d");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->type, EntryType::Directory);
  EXPECT_EQ(made->id, id_of(dir / "top/d"));
  EXPECT_EQ(top->make_dir("d").error(), std::errc::file_exists);
  auto link = top->make_link("l", "d");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, EntryType::Link);
  // The status is the link's own, not that of the directory it leads to.
  EXPECT_EQ(top->status("link")->type, EntryType::Link);

  // One name only: a path through the link is refused rather than walked.
  EXPECT_EQ(top->remove_file("link/file").error(), DirHandleErrc::OutsideDirectory);
  EXPECT_EQ(top->status("..").error(), DirHandleErrc::OutsideDirectory);
  EXPECT_EQ(testing::read_file(dir / "victim/file"), "keep");

  // Removing the link removes the link, never what it leads to.
  ASSERT_TRUE(top->remove_file("link"));
  EXPECT_EQ(testing::read_file(dir / "victim/file"), "keep");
  // The link leads to a directory but is not one, so only remove_file takes it away.
  EXPECT_EQ(top->remove_dir("l").error(), std::errc::not_a_directory);
  ASSERT_TRUE(top->remove_file("l"));
  ASSERT_TRUE(top->remove_dir("d"));
  EXPECT_FALSE(fs::exists(dir / "top/d"));
}

}  // namespace
}  // namespace velmora::system
