/*
 * Builds the installer's errors and turns them into the sentences shown to the user. Each factory
 * stores a kind and the strings that belong to it, without composing the message; `text` later
 * picks the template by kind and fills it from those strings by position. The order of the strings
 * in a factory is therefore a contract with the matching case in `text`, and also part of
 * equality, which compares kind and values. A change to one side needs the same change to the
 * other.
 */
#include "installer/installer_error.h"

#include <fmt/format.h>

namespace velmora::installer {

// The source named first is the one printed first, so with a.txt, b.txt and /srv/x the message
// reads "two source files named a.txt and b.txt for the same destination (/srv/x)". Swapping the
// two sources gives an error that compares unequal.
InstallerError InstallerError::duplicate_copy_destination(std::string source,
                                                          std::string earlier_source,
                                                          std::string destination) {
  // The inner braces make the value list, whose length differs by kind: three strings here, one or
  // two for others. Nothing checks the length against the template.
  return {Kind::DuplicateCopyDestination,
          {std::move(source), std::move(earlier_source), std::move(destination)}};
}
InstallerError InstallerError::copy_onto_directory(std::string source, std::string destination) {
  return {Kind::CopyOntoDirectory, {std::move(source), std::move(destination)}};
}
// The directory, which is the destination, comes first and the copy's source second;
// `copy_onto_directory` has them the other way round, source before destination.
InstallerError InstallerError::directory_onto_copy(std::string directory, std::string copy_source) {
  return {Kind::DirectoryOntoCopy, {std::move(directory), std::move(copy_source)}};
}
InstallerError InstallerError::duplicate_permission(std::string path) {
  return {Kind::DuplicatePermission, {std::move(path)}};
}
InstallerError InstallerError::file_exists(std::string destination) {
  return {Kind::FileExists, {std::move(destination)}};
}
InstallerError InstallerError::source_escapes_archive(std::string source, std::string archive_dir) {
  return {Kind::SourceEscapesArchive, {std::move(source), std::move(archive_dir)}};
}
InstallerError InstallerError::destination_climbs_above_root(std::string destination) {
  return {Kind::DestinationClimbsAboveRoot, {std::move(destination)}};
}
InstallerError InstallerError::source_without_file_name(std::string source) {
  return {Kind::SourceWithoutFileName, {std::move(source)}};
}
// Takes a finished description and keeps it unprefixed in the values; "IO error: " is added only
// by `text`, so a caller that includes the prefix would show it twice.
InstallerError InstallerError::io_failure(std::string text) {
  return {Kind::IoFailure, {std::move(text)}};
}
// Flattens the error code to its message at once, so the number and category cannot be recovered
// from the result. Both returns go to the string overload above.
InstallerError InstallerError::io_failure(std::error_code error, const std::string& path) {
  // Without this branch an error with no path would end in a dangling ": ".
  if (path.empty()) {
    return io_failure(error.message());
  }
  // A missing /srv/a on Linux is stored as "No such file or directory: /srv/a", and `text` gives
  // "IO error: No such file or directory: /srv/a".
  return io_failure(fmt::format("{}: {}", error.message(), path));
}
InstallerError InstallerError::json_failure(std::string text) {
  return {Kind::JsonFailure, {std::move(text)}};
}

InstallerError InstallerError::unknown_owner(std::string object, std::string user) {
  return {Kind::UnknownOwner, {std::move(object), std::move(user)}};
}
InstallerError InstallerError::unknown_group(std::string object, std::string group) {
  return {Kind::UnknownGroup, {std::move(object), std::move(group)}};
}
// Stored from the outside in: the permissions entry's object, the acl entry within it, then the
// name that was not found. The message uses another order.
InstallerError InstallerError::unknown_acl_name(std::string object, std::string entry,
                                                std::string name) {
  return {Kind::UnknownAclName, {std::move(object), std::move(entry), std::move(name)}};
}
// The mode arrives already formatted and is printed as given, so its notation is the caller's
// choice.
InstallerError InstallerError::unsafe_mode(std::string object, std::string mode) {
  return {Kind::UnsafeMode, {std::move(object), std::move(mode)}};
}
InstallerError InstallerError::path_replaced(std::string path) {
  return {Kind::PathReplaced, {std::move(path)}};
}
// `what` is placed directly before the word "path" in the message, so it must be a bare word such
// as "source" or "destination".
InstallerError InstallerError::unrecordable_path(std::string what, std::string path) {
  return {Kind::UnrecordablePath, {std::move(what), std::move(path)}};
}
InstallerError InstallerError::unconfined_context(std::string object, std::string type) {
  return {Kind::UnconfinedContext, {std::move(object), std::move(type)}};
}
InstallerError InstallerError::symlink_permission_target(std::string object) {
  return {Kind::SymlinkPermissionTarget, {std::move(object)}};
}
// The reason is followed by a full stop in the message, so it should not end with one itself.
InstallerError InstallerError::acl_refused(std::string path, std::string reason) {
  return {Kind::AclRefused, {std::move(path), std::move(reason)}};
}

// Composes the message anew on each call and leaves the error unchanged. The stored strings are
// passed as arguments, never as templates, so a path holding "{}" is printed literally.
std::string InstallerError::text() const {
  // An index past the end gives an empty string instead of undefined behaviour, so a list that is
  // too short leaves a gap in the sentence.
  auto at = [&](std::size_t i) { return i < values_.size() ? values_[i] : std::string(); };
  // There is no default case, which lets a compiler with switch warnings point out a new kind that
  // has no template yet.
  switch (kind_) {
    case Kind::DuplicateCopyDestination:
      return fmt::format(
          "The deployment failed because the application specification file specifies two "
          "source files named {} and {} for the same destination ({}). Remove one of the source "
          "file paths from the AppSpec file, and then try again.",
          at(0), at(1), at(2));
    case Kind::CopyOntoDirectory:
      return fmt::format(
          "The deployment failed because the application specification file calls for "
          "installing the file {}, but a file with that name already exists at the location "
          "({}). Update your AppSpec file or directory structure, and then try again.",
          at(0), at(1));
    case Kind::DirectoryOntoCopy:
      return fmt::format(
          "The deployment failed because the application specification file includes an mkdir "
          "command more than once for the same destination path ({}) from ({}). Update the "
          "files section of the AppSpec file, and then try again.",
          at(0), at(1));
    case Kind::DuplicatePermission:
      return fmt::format(
          "The deployment failed because the permissions setting for ({}) is specified more "
          "than once in the application specification file. Update the files section of the "
          "AppSpec file, and then try again.",
          at(0));
    case Kind::FileExists:
      return fmt::format(
          "The deployment failed because a specified file already exists at this location: {}",
          at(0));
    case Kind::SourceEscapesArchive:
      return fmt::format(
          "The deployment failed because the source path '{}' attempts to escape the deployment "
          "archive directory: {}",
          at(0), at(1));
    case Kind::DestinationClimbsAboveRoot:
      return fmt::format(
          "The deployment failed because a file destination path ({}) uses '..' components that "
          "climb above its own root, which would write outside the intended destination. "
          "Correct the files section of the AppSpec file, and then try again.",
          at(0));
    case Kind::SourceWithoutFileName:
      return fmt::format(
          "The deployment failed because a file source path ({}) has no final path component "
          "(it ends in '..' or is a root path), so no destination file name can be derived. "
          "Correct the files section of the AppSpec file, and then try again.",
          at(0));
    // This prefix also lands on AppSpec permission errors, since they travel as this kind.
    case Kind::IoFailure:
      return fmt::format("IO error: {}", at(0));
    case Kind::JsonFailure:
      return fmt::format("JSON error: {}", at(0));
    case Kind::UnknownOwner:
      return fmt::format(
          "The deployment failed because the permissions entry for {} names the owner {}, "
          "which is not a user on this host. Create the user or correct the permissions section "
          "of the AppSpec file, and then try again.",
          at(0), at(1));
    case Kind::UnknownGroup:
      return fmt::format(
          "The deployment failed because the permissions entry for {} names the group {}, "
          "which is not a group on this host. Create the group or correct the permissions "
          "section of the AppSpec file, and then try again.",
          at(0), at(1));
    // The only template that takes its values out of order: the acl entry (1) is named before the
    // object (0) it belongs to.
    case Kind::UnknownAclName:
      return fmt::format(
          "The deployment failed because the acl entry {} of the permissions entry for {} names "
          "{}, which is not known on this host. Correct the permissions section of the AppSpec "
          "file, and then try again.",
          at(1), at(0), at(2));
    // The setting's name is part of the literal here and in the next two cases, so renaming a
    // setting means editing these texts too.
    case Kind::UnsafeMode:
      return fmt::format(
          "The deployment failed because the permissions entry for {} sets a set-user-id or "
          "set-group-id mode ({}), which this host refuses "
          "(reject_unsafe_permissions_in_bundle). Update the permissions section of the AppSpec "
          "file, and then try again.",
          at(0), at(1));
    case Kind::UnconfinedContext:
      return fmt::format(
          "The deployment failed because the permissions entry for {} asks for the unconfined "
          "SELinux type {}, which this host refuses (reject_unconfined_selinux_in_bundle). "
          "Update the permissions section of the AppSpec file, and then try again.",
          at(0), at(1));
    case Kind::SymlinkPermissionTarget:
      return fmt::format(
          "The deployment failed because the permissions entry for {} is aimed through a "
          "symbolic link, which this host refuses (reject_symlink_permission_targets). Update "
          "the permissions section of the AppSpec file, and then try again.",
          at(0));
    case Kind::AclRefused:
      return fmt::format(
          "The deployment failed because the acl entries for {} could not be applied: {}. "
          "Correct the permissions section of the AppSpec file, and then try again.",
          at(0), at(1));
    case Kind::PathReplaced:
      return fmt::format(
          "The deployment failed because {} was renamed or replaced by another process while the "
          "agent was working on it; nothing was written through it. Find out what changes that "
          "path during deployments, and then try again.",
          at(0));
    // The path is printed with `:?`, which quotes and escapes it: a line break appears as \n, so
    // the character being complained about is visible and does not split the message.
    case Kind::UnrecordablePath:
      return fmt::format(
          "The deployment failed because the {} path {:?} holds a NUL byte or a line break, which "
          "the agent does not install (the clean-up file could not name it). Correct the files "
          "section of the AppSpec file, and then try again.",
          at(0), at(1));
  }
  // Reached only if `kind_` holds a value outside the enumeration, as every listed kind returns
  // above; the result is then an empty text.
  return {};
}

}  // namespace velmora::installer
