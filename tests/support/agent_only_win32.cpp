#include "support/agent_only.h"

#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <set>
#include <string>

namespace velmora::testing {
namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

}  // namespace

::testing::AssertionResult is_agent_only(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << path << ": GetNamedSecurityInfoW failed with " << rc;
  const std::unique_ptr<void, LocalFreeDeleter> owner(sd);
  if (dacl == nullptr)
    return ::testing::AssertionFailure() << path << " has no access list (everyone may use it)";
  std::set<std::wstring> trustees;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace))
      return ::testing::AssertionFailure() << path << ": entry " << i << " cannot be read";
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
      return ::testing::AssertionFailure() << path << ": entry " << i << " is not an allow entry";
    // Full control as written (GENERIC_ALL) or as the file system maps it.
    const ACCESS_MASK mask = allowed->Mask;
    if (mask != GENERIC_ALL && (mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
      return ::testing::AssertionFailure() << path << ": entry " << i << " is not full control";
    wchar_t* sid_text = nullptr;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!::ConvertSidToStringSidW(sid, &sid_text))
      return ::testing::AssertionFailure() << path << ": entry " << i << " has no readable SID";
    const std::unique_ptr<void, LocalFreeDeleter> sid_owner(sid_text);
    trustees.insert(sid_text);
  }
  // SYSTEM and the Administrators group, one entry each.
  if (dacl->AceCount != 2 || trustees != std::set<std::wstring>{L"S-1-5-18", L"S-1-5-32-544"})
    return ::testing::AssertionFailure()
           << path << " is open to others than SYSTEM and Administrators";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  if ((control & SE_DACL_PROTECTED) == 0)
    return ::testing::AssertionFailure() << path << " inherits entries from its parent";
  return ::testing::AssertionSuccess();
}

}  // namespace velmora::testing
