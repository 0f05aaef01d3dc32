/*
 * Turns one parsed permissions entry into values ready to apply, without changing anything on the
 * host. resolve_permission takes the mode, the SELinux context, owner and group, then the acl
 * entries, and returns at the first refusal, so the caller gets either a complete result or an
 * error. Names go to the platform lookup first and are read as numbers only when that finds
 * nobody.
 */
#include "installer/commands/set_permissions.h"

#include <fmt/format.h>

#include <charconv>

namespace velmora::installer {

namespace {

using application_specification::AclEntry;
using application_specification::Permission;

// Accepts the text only when all of it is a decimal number that fits 32 bits: "1001" gives 1001,
// "10a" stops before the end and is refused, and "4294967296" overflows.
std::optional<std::uint32_t> numeric_id(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> user_id(const std::string& name) {
  if (auto id = find_user_id(name)) {
    return id;
  }
  return numeric_id(name);
}

std::optional<std::uint32_t> group_id(const std::string& name) {
  if (auto id = find_group_id(name)) {
    return id;
  }
  return numeric_id(name);
}

// Types of the "unconfined" family run without SELinux confinement at all.
bool is_unconfined_type(std::string_view type) {
  return type.starts_with("unconfined_");
}

// Pads to four octal digits, so 0644 reads "0644" and a set-user-id 0755 reads "4755".
std::string mode_text(application_specification::Mode mode) {
  return fmt::format("{:04o}", mode.bits());
}

// A default entry giving user deploy read and execute becomes "d:u:deploy:r-x"; without a name the
// field stays empty, as in "u::rw-".
std::string acl_entry_text(const AclEntry& entry) {
  std::string text = entry.is_default() ? "d:" : "";
  switch (entry.kind()) {
    case AclEntry::Kind::User:
      text += "u:";
      break;
    case AclEntry::Kind::Group:
      text += "g:";
      break;
    case AclEntry::Kind::Mask:
      text += "m:";
      break;
    case AclEntry::Kind::Other:
      text += "o:";
      break;
  }
  const auto perms = entry.permissions();
  return fmt::format("{}{}:{}{}{}", text, entry.name().value_or(""), perms.read ? 'r' : '-',
                     perms.write ? 'w' : '-', perms.execute ? 'x' : '-');
}

}  // namespace

std::expected<ResolvedPermission, InstallerError> resolve_permission(
    const Permission& permission, const PermissionSettings& settings) {
  ResolvedPermission resolved;
  resolved.object = permission.object();
  if (permission.mode()) {
    if (settings.reject_unsafe_modes &&
        (permission.mode()->setuid() || permission.mode()->setgid())) {
      return std::unexpected(
          InstallerError::unsafe_mode(permission.object(), mode_text(*permission.mode())));
    }
    resolved.mode = permission.mode();
  }
  if (permission.context()) {
    if (settings.reject_unconfined_selinux && is_unconfined_type(permission.context()->type_())) {
      return std::unexpected(
          InstallerError::unconfined_context(permission.object(), permission.context()->type_()));
    }
    resolved.context = permission.context();
  }
  // When ownership is ignored the names are not even looked up, so an owner unknown to this host
  // does not fail the entry. Acl names below are resolved regardless.
  if (!settings.ignore_ownership) {
    if (permission.owner()) {
      resolved.uid = user_id(*permission.owner());
      if (!resolved.uid) {
        return std::unexpected(
            InstallerError::unknown_owner(permission.object(), *permission.owner()));
      }
    }
    if (permission.group()) {
      resolved.gid = group_id(*permission.group());
      if (!resolved.gid) {
        return std::unexpected(
            InstallerError::unknown_group(permission.object(), *permission.group()));
      }
    }
  }
  if (permission.acls()) {
    for (const AclEntry& entry : permission.acls()->entries()) {
      ResolvedAclEntry item{entry, acl_entry_text(entry), std::nullopt};
      // Without a name the id stays empty, which the POSIX code reads as the owning user or group.
      if (entry.name()) {
        item.id =
            entry.kind() == AclEntry::Kind::User ? user_id(*entry.name()) : group_id(*entry.name());
        if (!item.id) {
          return std::unexpected(
              InstallerError::unknown_acl_name(permission.object(), item.text, *entry.name()));
        }
      }
      resolved.acl.push_back(std::move(item));
    }
  }
  return resolved;
}

}  // namespace velmora::installer
