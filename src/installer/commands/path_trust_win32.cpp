#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "installer/commands/path_trust.h"
#include "system/wide_text.h"

namespace velmora::installer {

namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

bool is_trusted_sid(PSID sid) {
  if (sid == nullptr)
    return false;
  for (const WELL_KNOWN_SID_TYPE type :
       {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid}) {
    if (::IsWellKnownSid(sid, type))
      return true;
  }
  // TrustedInstaller, the owner of the system's own folders.
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text))
    return false;
  const std::unique_ptr<void, LocalFreeDeleter> owner(text);
  return std::wstring_view(text) ==
         L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

// What lets an account put another entry in a folder's place: create, delete or rename entries, or
// change who may.
constexpr ACCESS_MASK kChangesEntries = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                        WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// True when only SYSTEM, the administrators (and TrustedInstaller) own `path` and may change its
// entries. Unreadable counts as untrusted.
bool only_administrators_change(const std::wstring& path, bool check_entries) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFreeDeleter> release(sd);
  if (!is_trusted_sid(owner))
    return false;
  if (!check_entries)
    return true;
  if (dacl == nullptr)
    return false;  // no access list: everyone may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace))
      return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kChangesEntries) != 0 &&
        !is_trusted_sid(const_cast<DWORD*>(&allowed->SidStart))) {
      return false;
    }
  }
  return true;
}

bool is_reparse_point(const std::filesystem::path& path, bool& missing) {
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW(system::extended_path(path).c_str(), &data);
  missing = find == INVALID_HANDLE_VALUE;
  if (missing)
    return false;
  ::FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

// A link or junction among the ancestors is followed only when an administrator made it: owned
// by SYSTEM or the administrators, in a folder only they may change.
bool ancestors_trusted(const std::filesystem::path& path) {
  std::filesystem::path current;
  for (const std::filesystem::path& component : path.parent_path()) {
    const std::filesystem::path parent = current;
    current /= component;
    if (!current.has_relative_path())
      continue;  // the drive or share itself
    bool missing = false;
    if (!is_reparse_point(current, missing)) {
      if (missing)
        return true;
      continue;
    }
    if (!only_administrators_change(system::extended_path(current), false) ||
        !only_administrators_change(system::extended_path(parent), true)) {
      return false;
    }
  }
  return true;
}

}  // namespace velmora::installer
