// The portable contract of the secure files: invalid input, where a bare name goes, copying a
// missing tree and the path checks. Modes and POSIX file kinds are in secure_files_posix_test.cpp;
// the Windows security descriptors in secure_files_win32_test.cpp.
#include "system/secure_files.h"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "system/clock.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Three ways a path can fail to name a file to create: the root itself, a last component of "..",
// and a trailing slash, which leaves an empty file name in std::filesystem. The text tells the
// causes apart, while the error code is the same for all.
TEST(WriteFileSecure, RejectsPathsWithoutParentOrName) {
  struct Case {
    const char* path;
    const char* text;
  };
  for (const Case& c :
       {Case{"/", "path has no parent directory"}, Case{"/tmp/..", "path has no file name"},
        Case{"some/dir/", "path has no file name"}}) {
    auto result = write_file_secure(c.path, std::string_view("x"));
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message(), c.text) << c.path;
    EXPECT_EQ(result.error(), std::errc::invalid_argument) << c.path;
  }
}

TEST(WriteFileSecure, WritesABareFileNameInTheCurrentDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process. It is put back before the assertion,
  // because a failing ASSERT returns from the test and would leave later tests running inside this
  // directory.
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  auto result = write_file_secure("bare.txt", std::string_view("here"));
  fs::current_path(saved);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(read_file(dir / "bare.txt"), "here");
}

TEST(WriteWithRetry, WritesThroughTheFileOperations) {
  TempDir dir;
  ManualClock clock;
  WindowsFileOperations ops(clock);
  const std::string text = "{\"a\":1}";
  ASSERT_TRUE(ops.write_with_retry(dir / "t.json", std::as_bytes(std::span(text))));
  EXPECT_EQ(read_file(dir / "t.json"), text);
  // The manual clock records the pauses asked for, so an empty list shows that a write which
  // succeeds at once does not back off.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(CopyDirRecursive, MissingSourceFails) {
  TempDir dir;
  auto result = copy_dir_recursive(dir / "nope", dir / "out");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
}

TEST(IsSafeRelativePath, AcceptsOnlyPlainRelativePaths) {
  struct Case {
    std::string_view path;
    bool safe;
  };
  // A ".." is refused as a whole component, even in "a/..", which would resolve to the starting
  // directory; dots inside a name, as in "b..c" or "...", are ordinary. Backslashes and drive
  // prefixes are refused too. The NUL case passes its length of 3, since a plain literal would end
  // at the NUL and become "a".
  for (const Case& c : {
           Case{"scripts/start.sh", true},
           Case{"./a/./b", true},
           Case{"file", true},
           Case{"a/b..c/...", true},
           Case{"", false},
           Case{"a\\b", false},
           Case{"C:x", false},
           Case{"c:/x", false},
           Case{"/etc/passwd", false},
           Case{"a/../b", false},
           Case{"..", false},
           Case{"a/..", false},
           Case{std::string_view("a\0b", 3), false},
       }) {
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
  }
}

TEST(IsSafePathComponent, AcceptsOnlyOneOrdinaryName) {
  struct Case {
    std::string_view name;
    bool safe;
  };
  // Stricter than the path check above: "." is refused here, and so is a slash, because the value
  // must be a single name. The length of 2 keeps the NUL in the last case, which would otherwise
  // be tested as a plain "a".
  for (const Case& c : {
           Case{"d-ABC123", true},
           Case{"...", true},
           Case{".hidden", true},
           Case{"", false},
           Case{".", false},
           Case{"..", false},
           Case{"a/b", false},
           Case{"a\\b", false},
           Case{std::string_view("a\0", 2), false},
       }) {
    EXPECT_EQ(is_safe_path_component(c.name), c.safe) << c.name;
  }
}

}  // namespace
}  // namespace velmora::system
