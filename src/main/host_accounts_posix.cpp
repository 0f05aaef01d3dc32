#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "main/host_accounts.h"

namespace velmora::main {
namespace {

// The reentrant lookups want a buffer whose size only the lookup knows; grow until it fits.
template <typename Record, typename Lookup>
bool exists(const std::string& name, Lookup lookup) {
  std::vector<char> buffer(1024);
  for (;;) {
    Record record{};
    Record* found = nullptr;
    const int rc = lookup(name.c_str(), &record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

}  // namespace

bool user_exists(const std::string& name) {
  return exists<passwd>(name, ::getpwnam_r);
}

bool group_exists(const std::string& name) {
  return exists<group>(name, ::getgrnam_r);
}

}  // namespace velmora::main
