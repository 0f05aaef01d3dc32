// The error of the installer: planning conflicts, refused paths and file-system failures.
//
// The texts are what the service shows the user for a failed Install, so every template lives
// here. An AppSpec permission error met while planning is carried as `IoFailure` with the
// `ParseError` text.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace velmora::installer {

class InstallerError {
 public:
  enum class Kind {
    DuplicateCopyDestination,
    CopyOntoDirectory,
    DirectoryOntoCopy,
    DuplicatePermission,
    FileExists,
    SourceEscapesArchive,
    DestinationClimbsAboveRoot,
    SourceWithoutFileName,
    IoFailure,
    JsonFailure,
    UnknownOwner,
    UnknownGroup,
    UnknownAclName,
    UnsafeMode,
    UnconfinedContext,
    SymlinkPermissionTarget,
    AclRefused,
    PathReplaced,
    UnrecordablePath,
  };

  static InstallerError duplicate_copy_destination(std::string source, std::string earlier_source,
                                                   std::string destination);
  static InstallerError copy_onto_directory(std::string source, std::string destination);
  static InstallerError directory_onto_copy(std::string directory, std::string copy_source);
  static InstallerError duplicate_permission(std::string path);
  static InstallerError file_exists(std::string destination);
  static InstallerError source_escapes_archive(std::string source, std::string archive_dir);
  static InstallerError destination_climbs_above_root(std::string destination);
  static InstallerError source_without_file_name(std::string source);
  static InstallerError io_failure(std::string text);
  // The system's text of `error`, followed by ": " and `path` when one is given.
  static InstallerError io_failure(std::error_code error, const std::string& path = {});
  static InstallerError json_failure(std::string text);
  // Permission entries that cannot be applied as written (Linux).
  static InstallerError unknown_owner(std::string object, std::string user);
  static InstallerError unknown_group(std::string object, std::string group);
  static InstallerError unknown_acl_name(std::string object, std::string entry, std::string name);
  static InstallerError unsafe_mode(std::string object, std::string mode);
  static InstallerError unconfined_context(std::string object, std::string type);
  static InstallerError symlink_permission_target(std::string object);
  static InstallerError acl_refused(std::string path, std::string reason);
  // A path that led to one object earlier in the install and to another one now: renamed or
  // swapped by someone else meanwhile.
  static InstallerError path_replaced(std::string path);
  // A source or destination holding a NUL byte or a line break (`what` says which).
  static InstallerError unrecordable_path(std::string what, std::string path);

  Kind kind() const { return kind_; }
  const std::vector<std::string>& values() const { return values_; }
  std::string text() const;

  friend bool operator==(const InstallerError&, const InstallerError&) = default;

 private:
  InstallerError(Kind kind, std::vector<std::string> values)
      : kind_(kind), values_(std::move(values)) {}

  Kind kind_;
  std::vector<std::string> values_;
};

}  // namespace velmora::installer
