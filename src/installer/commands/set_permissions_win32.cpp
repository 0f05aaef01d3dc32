#include "installer/commands/set_permissions.h"

namespace velmora::installer {

// Windows has no owner names, modes, POSIX acls or SELinux contexts for these values to set: the
// entries select and check paths only.
bool applies_permissions() {
  return false;
}

bool selinux_enabled() {
  return false;
}

std::optional<std::uint32_t> find_user_id(const std::string&) {
  return std::nullopt;
}

std::optional<std::uint32_t> find_group_id(const std::string&) {
  return std::nullopt;
}

std::expected<void, InstallerError> SetPermissionsCommand::execute(DestinationTree&, bool,
                                                                   bool) const {
  return {};
}

}  // namespace velmora::installer
