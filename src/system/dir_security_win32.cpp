/*
 * Gives a folder a fixed owner and access list, whether it has to be created or is there already.
 * create_dir_secure walks up from the target to the nearest folder that exists and creates the
 * missing ones from the top down, each with the descriptor built from kAgentDirSddl. A target that
 * exists goes to secure_existing instead, which checks it by name, then through an open handle,
 * and changes nothing before its owner is accepted. A failure comes back as an error code, and
 * folders created before it stay in place.
 */
#include "system/dir_security_win32.h"

#include <windows.h>
// windows.h first: these need its types.
#include <sddl.h>

#include <memory>
#include <vector>

#include "system/secure_files.h"
#include "system/secure_files_platform.h"

namespace velmora::system {
namespace win32 {
namespace {

// Call this right after the failing call, since a later system call may replace the thread's last
// error. In a return statement the code is read before local handles and buffers are released.
std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// For memory the SDDL and SID conversion functions allocate, which Windows requires to be given
// back with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The caller owns the descriptor and must keep it alive for as long as a SECURITY_ATTRIBUTES or a
// call points to it.
std::expected<std::unique_ptr<void, LocalFreeDeleter>, std::error_code> agent_dir_descriptor() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAgentDirSddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return std::unexpected(last_error());
  }
  return std::unique_ptr<void, LocalFreeDeleter>(sd);
}

// The account this process runs as: SYSTEM for the service, the administrator at a console.
std::wstring own_account() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return {};
  const UniqueHandle token(raw);
  // The first call is meant to fail: it only reports the size needed, because a SID has no fixed
  // length.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return {};
  wchar_t* text = nullptr;
  // User.Sid points into buffer, so the buffer has to outlive this conversion.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return {};
  const std::unique_ptr<void, LocalFreeDeleter> owner(text);
  return text;
}

// The two literals are the well-known SIDs of SYSTEM and of the Administrators group. The
// process's own account is looked up last, and only when neither matches.
bool is_trusted_owner(const std::wstring& sid) {
  return sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == own_account();
}

// The attributes of `path` as its parent's listing reports them: a link shows as a reparse point
// there also where opening it would show its target.
std::expected<DWORD, std::error_code> listed_attributes(const std::filesystem::path& path) {
  // FindFirstFileW does not accept a trailing backslash; create_dir_secure strips one before the
  // path gets here.
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error());
  ::FindClose(find);
  return data.dwFileAttributes;
}

// A junction or directory link carries the directory bit too, so the reparse bit has to be tested
// as well.
bool is_plain_directory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::expected<void, std::error_code> secure_existing(const std::filesystem::path& dir,
                                                     DirSecurityCalls& calls) {
  auto listed = listed_attributes(dir);
  if (!listed)
    return std::unexpected(listed.error());
  if (!is_plain_directory(*listed))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  // READ_CONTROL is for reading the owner, WRITE_DAC and WRITE_OWNER are for setting the
  // descriptor later through this same handle. Windows opens a directory only with
  // FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of
  // its target.
  const UniqueHandle folder(
      ::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null, so a plain null test would
  // miss it.
  if (folder.get() == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error());
  // What the handle reached, not what the name showed a moment ago.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.get(), &info))
    return std::unexpected(last_error());
  if (!is_plain_directory(info.dwFileAttributes))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  // The owner must be read before set_security, which replaces it and with it the only sign of who
  // made the folder.
  auto owner = calls.owner(folder.get());
  if (!owner)
    return std::unexpected(owner.error());
  if (!is_trusted_owner(*owner))
    return std::unexpected(make_error_code(SecureFileErrc::ForeignOwner));
  auto sd = agent_dir_descriptor();
  if (!sd)
    return std::unexpected(sd.error());
  if (!calls.set_security(folder.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          sd->get())) {
    return std::unexpected(last_error());
  }
  return {};
}

// Windows reports the first code when only the last component is absent, the second when a folder
// above it is absent too.
bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

bool DirSecurityCalls::create_directory(const std::wstring& path, SECURITY_ATTRIBUTES& attributes) {
  return ::CreateDirectoryW(path.c_str(), &attributes) != 0;
}

bool DirSecurityCalls::set_security(HANDLE folder, SECURITY_INFORMATION what,
                                    PSECURITY_DESCRIPTOR descriptor) {
  // The kernel call, not SetSecurityInfo: that one would rewrite every child's entries as well.
  return ::SetKernelObjectSecurity(folder, what, descriptor) != 0;
}

std::expected<std::wstring, std::error_code> DirSecurityCalls::owner(HANDLE folder) {
  DWORD size = 0;
  ::GetKernelObjectSecurity(folder, OWNER_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 ||
      !::GetKernelObjectSecurity(folder, OWNER_SECURITY_INFORMATION, buffer.data(), size, &size)) {
    return std::unexpected(last_error());
  }
  // GetSecurityDescriptorOwner sets this to a place inside buffer; it is not freed on its own.
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(buffer.data(), &sid, &defaulted))
    return std::unexpected(last_error());
  // A descriptor can lack an owner; that yields an empty string, not an error.
  if (sid == nullptr)
    return std::wstring();
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text))
    return std::unexpected(last_error());
  const std::unique_ptr<void, LocalFreeDeleter> owner(text);
  return std::wstring(text);
}

DirSecurityCalls& system_dir_security_calls() {
  static DirSecurityCalls calls;
  return calls;
}

std::expected<void, std::error_code> create_dir_secure(const std::filesystem::path& dir,
                                                       DirSecurityCalls& calls) {
  // `C:\a\b\` has an empty filename, so its parent_path, `C:\a\b`, is the folder meant.
  const std::filesystem::path target = dir.has_filename() ? dir : dir.parent_path();
  // The folders to create, deepest first; the walk up stops at the first that exists.
  std::vector<std::filesystem::path> missing;
  // With only `C:\a` present, `C:\a\b\c` gives missing = {`C:\a\b\c`, `C:\a\b`}. has_relative_path
  // ends the walk at the root, whose parent_path is itself and would loop forever.
  for (std::filesystem::path p = target; !p.empty() && p.has_relative_path(); p = p.parent_path()) {
    if (::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES)
      break;
    // Another error, such as denied access, leaves open whether the folder exists, so nothing is
    // created on a guess.
    if (!is_missing(::GetLastError()))
      return std::unexpected(last_error());
    missing.push_back(p);
  }
  if (missing.empty())
    return secure_existing(target, calls);
  auto sd = agent_dir_descriptor();
  if (!sd)
    return std::unexpected(sd.error());
  // Reverse order creates parents before children, as CreateDirectoryW makes one level at a time.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd->get(), FALSE};
    if (calls.create_directory(it->wstring(), attributes))
      continue;
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
      return std::unexpected(last_error());
    // Created by someone else meanwhile: the last one is checked like any existing folder.
    if (*it == target)
      return secure_existing(target, calls);
  }
  return {};
}

}  // namespace win32

std::expected<void, std::error_code> create_dir_secure(const std::filesystem::path& dir) {
  return win32::create_dir_secure(dir, win32::system_dir_security_calls());
}

namespace platform {

bool agent_folders_are_always_private() {
  return true;
}

}  // namespace platform
}  // namespace velmora::system
