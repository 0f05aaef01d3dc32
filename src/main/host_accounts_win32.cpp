/*
 * Looks a name up in the Windows account database and sorts the answer by SID type, so a group's
 * name does not pass as a user or the reverse.
 */
#include <windows.h>

#include <vector>

#include "main/host_accounts.h"
#include "system/path_text.h"

namespace velmora::main {
namespace {

// The account database answers for users and groups alike; the kind tells them apart.
bool account_exists(const std::string& name, bool want_group) {
  const std::wstring wide = system::utf8_path(name).wstring();
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  // The first call passes no buffers and only reports sizes; zero means the lookup found nothing.
  if (sid_size == 0)
    return false;
  std::vector<BYTE> sid(sid_size);
  std::vector<wchar_t> domain(domain_size);
  if (!::LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sid_size, domain.data(),
                            &domain_size, &use)) {
    return false;
  }
  // Aliases are local groups. Other kinds, such as computers, count as neither group nor user.
  const bool is_group = use == SidTypeGroup || use == SidTypeWellKnownGroup || use == SidTypeAlias;
  return want_group ? is_group : use == SidTypeUser;
}

}  // namespace

bool user_exists(const std::string& name) {
  return account_exists(name, false);
}

bool group_exists(const std::string& name) {
  return account_exists(name, true);
}

}  // namespace velmora::main
