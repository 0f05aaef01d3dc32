// Removing a tree on Windows never enters a link: each reparse point is a leaf that goes as the
// link it is. Under Wine the links are Unix links planted in the prefix, which show as reparse
// points in their parent's listing; Wine cannot remove such a link itself (its RemoveDirectoryW
// removes an empty target instead), so which call each entry gets is checked through the seam.
#include "system/remove_tree.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/unix_link.h"
#include "system/remove_tree_win32.h"
#include "system/wide_text.h"

namespace velmora::system::win32 {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Records each call and removes nothing.
class RecordingCalls : public TreeRemovalCalls {
 public:
  std::vector<std::wstring> calls;
  bool remove_directory(const std::wstring& path) override {
    calls.push_back(L"rmdir " + path);
    return true;
  }
  bool delete_file(const std::wstring& path) override {
    calls.push_back(L"del " + path);
    return true;
  }
};

TEST(RemoveTreeWin32, ALinkInTheTreeIsRemovedAsALeafAndNeverEntered) {
  TempDir dir;
  TempDir outside;
  outside.write("keep.txt", "theirs");
  dir.write("tree/a.txt", "a");
  dir.write("tree/sub/b.txt", "b");
  if (!testing::plant_unix_link(outside.path(), dir / "tree" / "sub" / "link"))
    GTEST_SKIP() << testing::kNoUnixLinks;

  RecordingCalls calls;
  ASSERT_TRUE(remove_tree(dir / "tree", calls));
  const std::wstring top = extended_path(dir / "tree");
  std::vector<std::wstring> expected = {L"del " + top + L"\\a.txt", L"del " + top + L"\\sub\\b.txt",
                                        L"rmdir " + top + L"\\sub\\link",
                                        L"rmdir " + top + L"\\sub", L"rmdir " + top};
  std::sort(calls.calls.begin(), calls.calls.end() - 2);
  std::sort(expected.begin(), expected.end() - 2);
  EXPECT_EQ(calls.calls, expected);
}

TEST(RemoveTreeWin32, WhatALinkLeadsToSurvivesTheRealRemoval) {
  TempDir dir;
  TempDir outside;
  outside.write("keep.txt", "theirs");
  dir.write("tree/a.txt", "a");
  if (!testing::plant_unix_link(outside.path(), dir / "tree" / "link"))
    GTEST_SKIP() << testing::kNoUnixLinks;
  // Under Wine the link itself cannot be removed, so the result is not asserted here.
  static_cast<void>(system::remove_tree(dir / "tree"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "theirs");
  EXPECT_FALSE(fs::exists(dir / "tree" / "a.txt"));
}

TEST(RemoveTreeWin32, ALinkGivenAsTheTopIsRemovedAsALeaf) {
  TempDir dir;
  TempDir outside;
  outside.write("keep.txt", "theirs");
  if (!testing::plant_unix_link(outside.path(), dir / "link"))
    GTEST_SKIP() << testing::kNoUnixLinks;
  RecordingCalls calls;
  ASSERT_TRUE(remove_tree(dir / "link", calls));
  EXPECT_EQ(calls.calls, std::vector<std::wstring>{L"rmdir " + extended_path(dir / "link")});
}

TEST(RemoveTreeWin32, ATreeWithReadOnlyFilesAndLongPathsGoesEntirely) {
  TempDir dir;
  // Well beyond 260 characters in all.
  fs::path deep = dir / "tree";
  for (int i = 0; i < 12; ++i)
    deep /= std::string(30, static_cast<char>('a' + i));
  ASSERT_TRUE(::CreateDirectoryW(extended_path(dir / "tree").c_str(), nullptr));
  fs::path made = dir / "tree";
  for (const auto& part : fs::relative(deep, dir / "tree")) {
    made /= part;
    ASSERT_TRUE(::CreateDirectoryW(extended_path(made).c_str(), nullptr)) << ::GetLastError();
  }
  const std::wstring file = extended_path(deep / "f.txt");
  const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
  dir.write("tree/top.txt", "x");
  ::SetFileAttributesW((dir / "tree" / "top.txt").c_str(), FILE_ATTRIBUTE_READONLY);

  ASSERT_TRUE(system::remove_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

TEST(RemoveTreeWin32, NothingThereIsFine) {
  TempDir dir;
  EXPECT_TRUE(system::remove_tree(dir / "missing"));
}

}  // namespace
}  // namespace velmora::system::win32
