// The Windows layer of the secure files: what the security descriptor of a created path reads
// back as through the Windows API, and the create-new and replace semantics.
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "system/secure_files.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The protection flag and the (trustee SID, access mask) pairs of a path's access list.
struct ReadBack {
  bool is_protected = false;
  std::set<std::pair<std::wstring, ACCESS_MASK>> entries;
};

ReadBack read_back(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  std::unique_ptr<void, LocalFreeDeleter> owner(sd);
  ReadBack out;
  if (rc != ERROR_SUCCESS || dacl == nullptr)
    return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace))
      continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* sid_text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid_text);
    std::unique_ptr<void, LocalFreeDeleter> sid_owner(sid_text);
    out.entries.emplace(sid_text, allowed->Mask);
  }
  return out;
}

// SYSTEM and Administrators with full control, nothing inherited from the parent.
void expect_agent_only(const fs::path& path) {
  const ReadBack got = read_back(path);
  EXPECT_TRUE(got.is_protected) << path;
  std::set<std::wstring> trustees;
  for (const auto& [sid, mask] : got.entries) {
    trustees.insert(sid);
    // Full control as written (GENERIC_ALL) or as the file system maps it.
    EXPECT_TRUE(mask == GENERIC_ALL || (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) << path;
  }
  EXPECT_EQ(trustees, (std::set<std::wstring>{L"S-1-5-18", L"S-1-5-32-544"})) << path;
  EXPECT_EQ(got.entries.size(), 2u) << path;
}

std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
    ++n;
  return n;
}

TEST(SecureFilesWin32, DirectoriesCarryTheAgentDescriptorAlsoWhenTheyExisted) {
  TempDir dir;
  const fs::path fresh = dir / "a" / "b";
  ASSERT_TRUE(create_dir_secure(fresh));
  expect_agent_only(fresh);

  fs::create_directory(dir / "existing");
  ASSERT_TRUE(create_dir_secure(dir / "existing"));
  expect_agent_only(dir / "existing");
}

TEST(SecureFilesWin32, CreateFileWithDaclCreatesAgentOnlyAndRefusesAnExistingFile) {
  TempDir dir;
  const fs::path path = dir / "new.txt";
  auto file = create_file_with_dacl(path);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write_all(std::string_view("content")));
  ASSERT_TRUE(file->close());
  expect_agent_only(path);

  auto again = create_file_with_dacl(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().value(), ERROR_FILE_EXISTS);
  EXPECT_EQ(read_file(path), "content");
}

TEST(SecureFilesWin32, WriteFileSecureReplacesWithTheDescriptorAndNoTemporaryLeft) {
  TempDir dir;
  const fs::path target = dir.write("state.json", "old content that is longer");
  ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);

  auto result = write_file_secure(target, std::string_view("new"));
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_EQ(read_file(target), "new");
  expect_agent_only(target);
  EXPECT_EQ(count_entries(dir.path()), 1u);
}

TEST(SecureFilesWin32, AccessDeniedIsTheWindowsErrorItSays) {
  EXPECT_TRUE(is_access_denied({ERROR_ACCESS_DENIED, std::system_category()}));
  EXPECT_FALSE(is_access_denied({ERROR_FILE_NOT_FOUND, std::system_category()}));
}

}  // namespace
}  // namespace velmora::system
