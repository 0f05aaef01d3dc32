/*
 * Reads a path's access list and accepts it only with exactly two allow entries, full control for
 * SYSTEM and for Administrators, and with inheritance cut off. The checks run in order, each
 * relying on those before it, and the first that fails returns with the list printed as SDDL text.
 * Under Wine only the existence of the path is checked.
 */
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

// The Windows calls used here hand back memory that the caller must release with LocalFree.
// Holding it in a unique_ptr with this deleter covers every early return.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The access list as SDDL text, so that a failure shows what the path carries instead.
std::string describe(PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return "(unreadable)";
  const std::unique_ptr<void, LocalFreeDeleter> owner(text);
  std::string ascii;  // SDDL is ASCII
  for (const wchar_t* c = text; *c != L'\0'; ++c)
    ascii += static_cast<char>(*c);
  return ascii;
}

}  // namespace

bool access_lists_are_kept() {
  // Wine's ntdll exports this function and the one in Windows does not. The answer cannot change
  // while the process runs, so it is looked up once.
  static const bool under_wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return !under_wine;
}

::testing::AssertionResult is_agent_only(const std::filesystem::path& path) {
  if (!access_lists_are_kept()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      return ::testing::AssertionFailure() << path << " does not exist";
    return ::testing::AssertionSuccess();
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << path << ": GetNamedSecurityInfoW failed with " << rc;
  // The access list pointer points into this descriptor, so it must not be freed separately or
  // used after the owner is gone.
  const std::unique_ptr<void, LocalFreeDeleter> owner(sd);
  const auto failure = [&] {
    return ::testing::AssertionFailure() << path << " carries " << describe(sd) << ": ";
  };
  // A null list grants access to everyone, unlike an empty one, which grants it to no one. It must
  // also be ruled out before the entries are counted.
  if (dacl == nullptr)
    return failure() << "no access list (everyone may use it)";
  // A set drops repeats, so the entry count is compared too: two entries for SYSTEM would count as
  // 2 but leave one trustee.
  std::set<std::wstring> trustees;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace))
      return failure() << "entry " << i << " cannot be read";
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The type sits in the header common to all entries. The mask and SID may be read only once
    // the type is known to match this layout.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
      return failure() << "entry " << i << " is not an allow entry";
    // Full control as written (GENERIC_ALL) or as the file system maps it.
    const ACCESS_MASK mask = allowed->Mask;
    if (mask != GENERIC_ALL && (mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
      return failure() << "entry " << i << " is not full control";
    wchar_t* sid_text = nullptr;
    // SidStart is just the first word of a SID of variable length stored inside the entry, so its
    // address serves as the SID pointer.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!::ConvertSidToStringSidW(sid, &sid_text))
      return failure() << "entry " << i << " has no readable SID";
    const std::unique_ptr<void, LocalFreeDeleter> sid_owner(sid_text);
    trustees.insert(sid_text);
  }
  // SYSTEM and the Administrators group, one entry each.
  if (dacl->AceCount != 2 || trustees != std::set<std::wstring>{L"S-1-5-18", L"S-1-5-32-544"})
    return failure() << "open to others than SYSTEM and Administrators";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  if ((control & SE_DACL_PROTECTED) == 0)
    return failure() << "entries inherited from its parent";
  return ::testing::AssertionSuccess();
}

}  // namespace velmora::testing
