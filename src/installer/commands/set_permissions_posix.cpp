/*
 * Applies a resolved entry to one installed path on Linux and supplies the account lookups that
 * resolving needs. execute opens the path through its parent directory, checks that it is still
 * what the install created, and then works on the opened entry: owner, mode, acls, context. Acls
 * and contexts are read, edited in memory and written back, so parts the entry does not mention
 * are kept. The first failing step ends the call, and the steps before it stay applied.
 */
#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <selinux/context.h>
#include <selinux/selinux.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "installer/commands/set_permissions.h"
#include "logging/log.h"

namespace velmora::installer {

namespace {

using application_specification::AclEntry;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Reentrant password and group lookups with a buffer that grows until the entry fits.
template <typename Entry, typename Lookup>
std::optional<std::uint32_t> lookup_id(Lookup lookup, const std::string& name) {
  // Doubles on ERANGE from 4096 bytes up to 1 MiB, so at most nine tries; an entry that still does
  // not fit counts as not found.
  std::vector<char> buffer(4096);
  Entry entry{};
  Entry* found = nullptr;
  int rc = 0;
  while ((rc = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    return std::nullopt;
  }
  if constexpr (std::is_same_v<Entry, passwd>) {
    return found->pw_uid;
  } else {
    return found->gr_gid;
  }
}

// Owns one libacl list and frees it on every return path; a copy would free the same handle twice.
class Acl {
 public:
  explicit Acl(acl_t acl) : acl_(acl) {}
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  ~Acl() {
    if (acl_ != nullptr) {
      ::acl_free(acl_);
    }
  }
  // A reference, because acl_create_entry and acl_calc_mask take the handle's address and may
  // replace it. The destructor frees whichever handle is current.
  acl_t& get() { return acl_; }

 private:
  acl_t acl_;
};

// The id separates named entries from owning ones: "u:deploy:rwx" carries an id and becomes
// ACL_USER, while "u::rwx" has none and becomes ACL_USER_OBJ.
acl_tag_t tag_of(const ResolvedAclEntry& item) {
  switch (item.entry.kind()) {
    case AclEntry::Kind::User:
      return item.id ? ACL_USER : ACL_USER_OBJ;
    case AclEntry::Kind::Group:
      return item.id ? ACL_GROUP : ACL_GROUP_OBJ;
    case AclEntry::Kind::Mask:
      return ACL_MASK;
    case AclEntry::Kind::Other:
      return ACL_OTHER;
  }
  return ACL_OTHER;
}

bool same_qualifier(acl_entry_t entry, std::uint32_t id) {
  void* qualifier = ::acl_get_qualifier(entry);
  if (qualifier == nullptr) {
    return false;
  }
  const bool same = *static_cast<id_t*>(qualifier) == id;
  ::acl_free(qualifier);
  return same;
}

// The entry of `acl` with this tag (and qualifier), created when missing.
bool find_or_create(acl_t& acl, acl_tag_t tag, std::optional<std::uint32_t> id, acl_entry_t& out) {
  acl_entry_t entry = nullptr;
  for (int rc = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); rc == 1;
       rc = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t current = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &current) != 0) {
      return false;
    }
    // Only named entries carry an id to compare; the other tags occur once in a valid list, so the
    // tag is enough. Reusing the match avoids a duplicate, which acl_check would reject.
    if (current == tag && (!id || same_qualifier(entry, *id))) {
      out = entry;
      return true;
    }
  }
  if (::acl_create_entry(&acl, &entry) != 0 || ::acl_set_tag_type(entry, tag) != 0) {
    return false;
  }
  if (id) {
    const id_t qualifier = *id;
    if (::acl_set_qualifier(entry, &qualifier) != 0) {
      return false;
    }
  }
  out = entry;
  return true;
}

// Replaces the permissions rather than adding to them: the set is cleared first, so an entry
// holding rwx that is given r-- ends as r--.
bool set_perms(acl_entry_t entry, application_specification::AclPermissions perms) {
  acl_permset_t set = nullptr;
  if (::acl_get_permset(entry, &set) != 0 || ::acl_clear_perms(set) != 0) {
    return false;
  }
  if ((perms.read && ::acl_add_perm(set, ACL_READ) != 0) ||
      (perms.write && ::acl_add_perm(set, ACL_WRITE) != 0) ||
      (perms.execute && ::acl_add_perm(set, ACL_EXECUTE) != 0)) {
    return false;
  }
  return ::acl_set_permset(entry, set) == 0;
}

// A list with named users or groups must have a mask. An existing mask counts too, so that it is
// recomputed instead of limiting the merged entries with its old value.
bool needs_mask(acl_t acl) {
  acl_entry_t entry = nullptr;
  for (int rc = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); rc == 1;
       rc = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) == 0 &&
        (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_MASK)) {
      return true;
    }
  }
  return false;
}

// A new default list starts from the access list's owner, group and other entries, as setfacl
// starts it.
acl_t base_entries_of(acl_t access) {
  acl_t seeded = ::acl_init(3);
  acl_entry_t entry = nullptr;
  for (int rc = ::acl_get_entry(access, ACL_FIRST_ENTRY, &entry); seeded != nullptr && rc == 1;
       rc = ::acl_get_entry(access, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) {
      continue;
    }
    // Named entries and the mask stay behind: a u:1001:rwx on the directory itself is not carried
    // into its default list.
    if (tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_OTHER) {
      acl_entry_t copy = nullptr;
      if (::acl_create_entry(&seeded, &copy) != 0 || ::acl_copy_entry(copy, entry) != 0) {
        ::acl_free(seeded);
        return nullptr;
      }
    }
  }
  return seeded;
}

std::expected<void, InstallerError> merge_acl(const std::string& proc,
                                              const std::filesystem::path& path, acl_type_t type,
                                              const std::vector<const ResolvedAclEntry*>& items) {
  auto refused = [&](std::string reason) {
    return std::unexpected(InstallerError::acl_refused(path.string(), std::move(reason)));
  };
  Acl acl(::acl_get_file(proc.c_str(), type));
  if (acl.get() == nullptr) {
    return refused(last_error().message());
  }
  // A directory without a default list yields an empty one, not an error. Adding just
  // "d:u:1001:rwx" to it would fail acl_check, which requires owner, group and other entries.
  if (type == ACL_TYPE_DEFAULT && ::acl_entries(acl.get()) == 0) {
    Acl access(::acl_get_file(proc.c_str(), ACL_TYPE_ACCESS));
    if (access.get() == nullptr) {
      return refused(last_error().message());
    }
    ::acl_free(acl.get());
    // The old list is already freed, so the handle is overwritten even when seeding fails: a null
    // here keeps the destructor from freeing it twice.
    acl.get() = base_entries_of(access.get());
    if (acl.get() == nullptr) {
      return refused(last_error().message());
    }
  }
  bool explicit_mask = false;
  for (const ResolvedAclEntry* item : items) {
    acl_entry_t entry = nullptr;
    const acl_tag_t tag = tag_of(*item);
    explicit_mask = explicit_mask || tag == ACL_MASK;
    if (!find_or_create(acl.get(), tag, item->id, entry) ||
        !set_perms(entry, item->entry.permissions())) {
      return refused(fmt::format("{} ({})", last_error().message(), item->text));
    }
  }
  // The mask becomes the union of the owning group, named users and named groups. With g::r-- and
  // a new u:1001:rwx it is rwx; a mask left at r-- would cut the user down to reading.
  if (!explicit_mask && needs_mask(acl.get()) && ::acl_calc_mask(&acl.get()) != 0) {
    return refused(last_error().message());
  }
  int last = 0;
  // A positive result is a fault in the list, which acl_error puts into words; a negative one
  // means the call itself failed and errno has the reason.
  if (const int problem = ::acl_check(acl.get(), &last); problem != 0) {
    return refused(problem < 0 ? last_error().message() : ::acl_error(problem));
  }
  if (::acl_set_file(proc.c_str(), type, acl.get()) != 0) {
    return refused(last_error().message());
  }
  return {};
}

std::expected<void, InstallerError> apply_acl(const std::string& proc,
                                              const std::filesystem::path& path, bool is_directory,
                                              const std::vector<ResolvedAclEntry>& entries) {
  std::vector<const ResolvedAclEntry*> access;
  std::vector<const ResolvedAclEntry*> defaults;
  for (const ResolvedAclEntry& item : entries) {
    (item.entry.is_default() ? defaults : access).push_back(&item);
  }
  if (!access.empty()) {
    if (auto ok = merge_acl(proc, path, ACL_TYPE_ACCESS, access); !ok) {
      return ok;
    }
  }
  if (!defaults.empty()) {
    if (!is_directory) {
      return std::unexpected(
          InstallerError::acl_refused(path.string(), "default entries apply to directories only"));
    }
    return merge_acl(proc, path, ACL_TYPE_DEFAULT, defaults);
  }
  return {};
}

// Changes the type, and user and range when given, but keeps the role: system_u:object_r:etc_t:s0
// with type httpd_config_t becomes system_u:object_r:httpd_config_t:s0.
std::expected<void, InstallerError> apply_context(
    const std::string& target, bool on_link, const std::filesystem::path& path,
    const application_specification::SeLinuxContext& want) {
  char* current = nullptr;
  const int got =
      on_link ? ::lgetfilecon(target.c_str(), &current) : ::getfilecon(target.c_str(), &current);
  if (got < 0) {
    return std::unexpected(InstallerError::io_failure(last_error(), path.string()));
  }
  context_t context = ::context_new(current);
  ::freecon(current);
  if (context == nullptr) {
    return std::unexpected(InstallerError::io_failure(last_error(), path.string()));
  }
  bool ok = ::context_type_set(context, want.type_().c_str()) == 0;
  if (ok && want.user()) {
    ok = ::context_user_set(context, want.user()->c_str()) == 0;
  }
  if (ok && want.range()) {
    ok = ::context_range_set(context, want.range()->text().c_str()) == 0;
  }
  const char* text = ok ? ::context_str(context) : nullptr;
  ok = text != nullptr &&
       (on_link ? ::lsetfilecon(target.c_str(), text) : ::setfilecon(target.c_str(), text)) == 0;
  // Saved before context_free, which may change errno. The context also has to live until here, as
  // it owns `text`.
  const std::error_code error = last_error();
  ::context_free(context);
  if (!ok) {
    return std::unexpected(InstallerError::io_failure(error, path.string()));
  }
  return {};
}

}  // namespace

bool applies_permissions() {
  return true;
}

bool selinux_enabled() {
  return ::is_selinux_enabled() == 1;
}

std::optional<std::uint32_t> find_user_id(const std::string& name) {
  return lookup_id<passwd>(::getpwnam_r, name);
}

std::optional<std::uint32_t> find_group_id(const std::string& name) {
  return lookup_id<group>(::getgrnam_r, name);
}

std::expected<void, InstallerError> SetPermissionsCommand::execute(DestinationTree& tree,
                                                                   bool follow_links,
                                                                   bool apply_contexts) const {
  const ResolvedPermission& p = *permission;
  const auto failed = [this](std::error_code error) {
    return std::unexpected(InstallerError::io_failure(error, path.string()));
  };
  auto parent = tree.directory(path.parent_path());
  if (!parent) {
    return std::unexpected(parent.error());
  }
  const system::DirHandle& directory = **parent;
  const std::filesystem::path name = path.filename();
  auto entry = directory.open_entry(name);
  if (!entry) {
    return failed(entry.error());
  }
  auto own = entry->status();
  if (!own) {
    return failed(own.error());
  }
  // Checks the identity of the entry just opened, before a link is followed or anything is
  // changed.
  if (auto same = tree.check(path, own->id); !same) {
    return std::unexpected(same.error());
  }
  const bool link = own->type == system::EntryType::Link;
  if (link && follow_links) {
    auto target = directory.open_link_target(name, own->id);
    if (!target) {
      return failed(target.error());
    }
    entry = std::move(*target);
  }
  if (p.uid || p.gid) {
    if (auto changed = entry->set_owner(p.uid, p.gid); !changed) {
      return failed(changed.error());
    }
  }
  if (link && !follow_links) {
    if (p.mode || !p.acl.empty()) {
      logging::warn("Mode and acls are not applied to a symbolic link", {{"path", path}});
    }
    if (p.context && apply_contexts) {
      return apply_context(directory.os_path(name), true, path, *p.context);
    }
    return {};
  }
  // Read again because `entry` may now be a link's target, and its type decides whether default
  // entries are allowed.
  auto status = entry->status();
  if (!status) {
    return failed(status.error());
  }
  // After the owner: changing the owner clears set-user-id and set-group-id bits.
  if (p.mode) {
    if (auto changed = entry->set_mode(p.mode->bits()); !changed) {
      return failed(changed.error());
    }
  }
  const std::string proc = entry->os_path();
  // After the mode, because chmod on a path with a mask rewrites the mask from the group bits.
  // Mode 0640 followed by u:1001:rwx gives mask rwx, and the path then shows 0670; in the other
  // order the mask would drop to r-- and the user could only read.
  if (!p.acl.empty()) {
    if (auto ok = apply_acl(proc, path, status->type == system::EntryType::Directory, p.acl); !ok) {
      return ok;
    }
  }
  if (p.context && apply_contexts) {
    return apply_context(proc, false, path, *p.context);
  }
  return {};
}

}  // namespace velmora::installer
