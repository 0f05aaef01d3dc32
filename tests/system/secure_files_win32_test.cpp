// The Windows layer of the secure files: what the security descriptor of a created path reads
// back as through the Windows API, and the create-new and replace semantics.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "support/agent_only.h"
#include "support/temp_dir.h"
#include "system/secure_files.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Counts direct children without descending. The iterator leaves out "." and "..", so a directory
// holding a single file gives 1.
std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
    ++n;
  return n;
}

TEST(SecureFilesWin32, DirectoriesCarryTheAgentDescriptorAlsoWhenTheyExisted) {
  if (!testing::access_lists_are_kept())
    GTEST_SKIP() << testing::kAccessListsNotKept;
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the call has to create the missing parent as well.
  const fs::path fresh = dir / "a" / "b";
  ASSERT_TRUE(create_dir_secure(fresh));
  EXPECT_TRUE(testing::is_agent_only(fresh));

  // Made without the secure call, so the check below passes through what create_dir_secure does to
  // a directory that is already there.
  fs::create_directory(dir / "existing");
  ASSERT_TRUE(create_dir_secure(dir / "existing"));
  EXPECT_TRUE(testing::is_agent_only(dir / "existing"));
}

TEST(SecureFilesWin32, CreateFileWithDaclCreatesAgentOnlyAndRefusesAnExistingFile) {
  TempDir dir;
  const fs::path path = dir / "new.txt";
  auto file = create_file_with_dacl(path);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write_all(std::string_view("content")));
  // Closing first means the second attempt meets a finished file, not one still held open by this
  // handle.
  ASSERT_TRUE(file->close());
  EXPECT_TRUE(testing::is_agent_only(path));

  auto again = create_file_with_dacl(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().value(), ERROR_FILE_EXISTS);
  // The refused call must not have truncated or rewritten the first file.
  EXPECT_EQ(read_file(path), "content");
}

TEST(SecureFilesWin32, WriteFileSecureReplacesWithTheDescriptorAndNoTemporaryLeft) {
  TempDir dir;
  // The old text is longer than the new one, so writing over it without truncating would leave a
  // visible tail. The read-only attribute set next normally makes Windows refuse to replace a
  // file, and the write has to succeed in spite of it.
  const fs::path target = dir.write("state.json", "old content that is longer");
  ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);

  auto result = write_file_secure(target, std::string_view("new"));
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(testing::is_agent_only(target));
  // The target is the single entry; a leftover temporary would make it 2.
  EXPECT_EQ(count_entries(dir.path()), 1u);
}

TEST(SecureFilesWin32, AccessDeniedIsTheWindowsErrorItSays) {
  EXPECT_TRUE(is_access_denied({ERROR_ACCESS_DENIED, std::system_category()}));
  EXPECT_FALSE(is_access_denied({ERROR_FILE_NOT_FOUND, std::system_category()}));
}

}  // namespace
}  // namespace velmora::system
