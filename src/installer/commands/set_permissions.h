// Applying the AppSpec's permissions entries to installed paths.
//
// An entry is resolved once per install, before anything on the host changes: owner, group and
// acl names become ids, and the hardening settings refuse what they forbid, so a bad entry fails
// the install before a file is touched instead of leaving it half applied. Each installed path the
// entry covers then gets, in this order, owner and group, mode, the acl entries (merged into the
// path's list as "setfacl -m" does, the mask recomputed unless the entry sets one) and the SELinux
// context. Entries only ever reach paths the install itself created, which the clean-up file
// already names, so the next install still removes exactly what this one put there.
//
// Linux applies the values; the Windows layer has nothing to apply them to and leaves them as
// checked values only (`applies_permissions` is false there).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application_specification/permissions.h"
#include "installer/commands/destination_tree.h"
#include "installer/installer_error.h"

namespace velmora::installer {

// The hardening settings that shape how entries are applied.
struct PermissionSettings {
  bool ignore_ownership = false;           // owner and group are not applied
  bool reject_unsafe_modes = false;        // set-user-id / set-group-id modes refuse the AppSpec
  bool reject_unconfined_selinux = false;  // an unconfined SELinux type refuses the AppSpec
  bool reject_symlink_targets = false;     // nothing is changed through a symbolic link
};

struct ResolvedAclEntry {
  application_specification::AclEntry entry;
  std::string text;                 // in setfacl's short form, for messages
  std::optional<std::uint32_t> id;  // the named user's or group's id
};

// One entry with its names resolved on this host.
struct ResolvedPermission {
  std::string object;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<application_specification::Mode> mode;
  std::vector<ResolvedAclEntry> acl;
  std::optional<application_specification::SeLinuxContext> context;
};

// Checks the entry against `settings` and resolves its names; unknown names fail with a message
// naming them. A name made only of digits that names nobody is taken as a numeric id, as chown
// does.
std::expected<ResolvedPermission, InstallerError> resolve_permission(
    const application_specification::Permission& permission, const PermissionSettings& settings);

// One path an entry covers.
struct SetPermissionsCommand {
  std::filesystem::path path;
  std::shared_ptr<const ResolvedPermission> permission;

  // Reaches `path` through `tree`, and refuses it when it is no longer what the install created
  // there. `follow_links` false: a link at `path` gets owner, group and context on the link
  // itself; mode and acls, which a link cannot carry, are skipped with a WARN. Contexts are
  // applied only when `apply_contexts`.
  std::expected<void, InstallerError> execute(DestinationTree& tree, bool follow_links,
                                              bool apply_contexts) const;
};

// The platform part.
bool applies_permissions();
// Whether the host enforces or labels with SELinux, so that contexts can be set.
bool selinux_enabled();
std::optional<std::uint32_t> find_user_id(const std::string& name);
std::optional<std::uint32_t> find_group_id(const std::string& name);

}  // namespace velmora::installer
