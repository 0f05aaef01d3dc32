// How the agent makes a folder its own on Windows: the exact descriptor each system call is given
// (Wine keeps no access lists to read back), the owner check, and what is refused.
#include "system/dir_security_win32.h"

#include <windows.h>
// windows.h first: these need its types.
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_only.h"
#include "support/temp_dir.h"
#include "support/unix_link.h"
#include "system/secure_files.h"

namespace velmora::system::win32 {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Owner Administrators, with a protected access list that takes nothing from the parent. SYSTEM
// and Administrators each get full access, and OICI passes the entries on to files and folders
// created inside.
constexpr wchar_t kAgentDir[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Turns a descriptor into text so that tests can compare it as a string. `what` selects the parts
// written out; a failed conversion gives a text that matches no expected descriptor.
std::wstring sddl_of(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION what) {
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text,
                                                              nullptr)) {
    return L"(unreadable)";
  }
  // Copied before LocalFree releases the system's buffer.
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

// The real calls, each recorded with the descriptor it was given; the owner can be made up.
class RecordingCalls : public DirSecurityCalls {
 public:
  std::vector<std::pair<fs::path, std::wstring>> created;
  std::vector<std::wstring> set;
  // Empty means that the folder's real owner is asked for.
  std::wstring fake_owner;

  bool create_directory(const std::wstring& path, SECURITY_ATTRIBUTES& attributes) override {
    // A child process must not inherit the handle.
    EXPECT_FALSE(attributes.bInheritHandle);
    // Recorded before the real call, so an attempt that fails is still seen. Owner and access list
    // are both written out, because the expected string holds both.
    created.emplace_back(path, sddl_of(attributes.lpSecurityDescriptor,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    return DirSecurityCalls::create_directory(path, attributes);
  }
  bool set_security(HANDLE folder, SECURITY_INFORMATION what,
                    PSECURITY_DESCRIPTOR descriptor) override {
    // Only the parts named in `what` are written. A call that set the access list but left out the
    // owner would therefore not match kAgentDir.
    set.push_back(sddl_of(descriptor, what));
    return DirSecurityCalls::set_security(folder, what, descriptor);
  }
  std::expected<std::wstring, std::error_code> owner(HANDLE folder) override {
    if (!fake_owner.empty())
      return fake_owner;
    return DirSecurityCalls::owner(folder);
  }
};

// With two levels missing, two creations are expected, parent first, each already carrying the
// full descriptor. No folder exists for a moment with weaker access.
TEST(DirSecurityWin32, EachMissingFolderIsCreatedWithTheInheritableAgentDescriptor) {
  TempDir dir;
  RecordingCalls calls;
  ASSERT_TRUE(create_dir_secure(dir / "a" / "b", calls));

  ASSERT_EQ(calls.created.size(), 2u);
  EXPECT_EQ(calls.created[0].first, dir / "a");
  EXPECT_EQ(calls.created[1].first, dir / "a" / "b");
  for (const auto& [path, sddl] : calls.created)
    EXPECT_EQ(sddl, kAgentDir) << path;
  EXPECT_TRUE(calls.set.empty()) << "a folder created with its descriptor needs no second step";
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
}

// Runs twice on the same folder: each run sets the descriptor again and creates nothing, hence two
// entries in `set` and none in `created`.
TEST(DirSecurityWin32, AnExistingFolderGetsTheDescriptorThroughItsHandleAndKeepsItsFiles) {
  TempDir dir;
  const fs::path file = dir.write("base/conf.yml", "key: value\n");
  RecordingCalls calls;
  ASSERT_TRUE(create_dir_secure(dir / "base", calls));
  ASSERT_TRUE(create_dir_secure(dir / "base", calls)) << "a second start finds it as it was";

  EXPECT_TRUE(calls.created.empty());
  ASSERT_EQ(calls.set.size(), 2u);
  EXPECT_EQ(calls.set[0], kAgentDir);
  // The file's content must survive, which rules out removing the folder and making it anew.
  EXPECT_EQ(read_file(file), "key: value\n");
}

TEST(DirSecurityWin32, AFolderOwnedByAnotherAccountIsRefusedUntouched) {
  TempDir dir;
  fs::create_directory(dir / "Tandrel");
  RecordingCalls calls;
  // The form of an ordinary user account's identifier, neither SYSTEM nor Administrators. The
  // made-up owner avoids the need for a second account on the test machine.
  calls.fake_owner = L"S-1-5-21-1004336348-1177238915-682003330-1001";
  const auto result = create_dir_secure(dir / "Tandrel", calls);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), make_error_code(SecureFileErrc::ForeignOwner));
  EXPECT_EQ(result.error().message(),
            "owned by another account than the agent's or the administrators'");
  // The owner is checked before the descriptor is set, so a refused folder keeps its access list.
  EXPECT_TRUE(calls.set.empty());
}

TEST(DirSecurityWin32, SystemAndAdministratorsAreTrustedOwners) {
  // The well-known identifiers of the SYSTEM account and the built-in Administrators group.
  for (const wchar_t* owner : {L"S-1-5-18", L"S-1-5-32-544"}) {
    TempDir dir;
    fs::create_directory(dir / "Velmora");
    RecordingCalls calls;
    calls.fake_owner = owner;
    EXPECT_TRUE(create_dir_secure(dir / "Velmora", calls));
    // Exactly one call shows that the folder was taken over, not merely accepted as it stood.
    EXPECT_EQ(calls.set.size(), 1u);
  }
}

// An existing name is not enough: it must be a folder, and the file there gets no new descriptor.
TEST(DirSecurityWin32, AFileWhereTheFolderShouldBeIsRefused) {
  TempDir dir;
  dir.write("Velmora", "not a folder");
  RecordingCalls calls;
  const auto result = create_dir_secure(dir / "Velmora", calls);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::not_a_directory);
  EXPECT_TRUE(calls.set.empty());
}

TEST(DirSecurityWin32, ALinkWhereTheFolderShouldBeIsRefusedAndItsTargetLeftAlone) {
  TempDir dir;
  TempDir elsewhere;
  if (!testing::plant_unix_link(elsewhere.path(), dir / "Velmora"))
    GTEST_SKIP() << testing::kNoUnixLinks;
  RecordingCalls calls;
  const auto result = create_dir_secure(dir / "Velmora", calls);
  ASSERT_FALSE(result);
  // The link leads to a real folder, yet it is reported as not a directory, which shows that it
  // was not followed.
  EXPECT_EQ(result.error(), std::errc::not_a_directory);
  // Nothing was set, so the folder behind the link did not get the agent's descriptor either.
  EXPECT_TRUE(calls.set.empty());
}

// Passes false for owner_only and still expects a folder that only the agent can use: here the
// flag does not loosen access.
TEST(DirSecurityWin32, TheAgentsFoldersAreItsOwnWhateverTheFlagSays) {
  TempDir dir;
  // Read back on Windows; under Wine, which keeps no access lists, only the folder is seen.
  ASSERT_TRUE(create_dir(dir / "log", /*owner_only=*/false));
  EXPECT_TRUE(testing::is_agent_only(dir / "log"));
}

}  // namespace
}  // namespace velmora::system::win32
