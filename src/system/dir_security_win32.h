// Windows only: how the agent makes a folder its own. Each missing folder is created with the
// agent's descriptor in one step; an existing one is reached through a handle that does not follow
// a reparse point, checked (a directory, not a reparse point, owned by the agent, SYSTEM or the
// administrators) and given the descriptor through that same handle. The descriptor is set on the
// folder alone: children keep the entries they have, nothing walks the tree.
//
// The system calls go through `DirSecurityCalls`, so that tests can see the exact descriptor each
// call is given (Wine keeps no access lists to read back).
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::system::win32 {

// Protected (nothing inherited from the parent), full control for SYSTEM and the administrators,
// inherited by every file and folder created below; owned by the administrators.
inline constexpr wchar_t kAgentDirSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class DirSecurityCalls {
 public:
  virtual ~DirSecurityCalls() = default;
  // CreateDirectoryW.
  virtual bool create_directory(const std::wstring& path, SECURITY_ATTRIBUTES& attributes);
  // Sets owner and access list of the open folder alone (no propagation to its children).
  virtual bool set_security(HANDLE folder, SECURITY_INFORMATION what,
                            PSECURITY_DESCRIPTOR descriptor);
  // The owner of the open folder as a SID string ("S-1-5-18").
  virtual std::expected<std::wstring, std::error_code> owner(HANDLE folder);
};

// The real calls.
DirSecurityCalls& system_dir_security_calls();

// `create_dir_secure` through `calls`.
std::expected<void, std::error_code> create_dir_secure(const std::filesystem::path& dir,
                                                       DirSecurityCalls& calls);

}  // namespace velmora::system::win32
