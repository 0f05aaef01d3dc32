// Plans an install as an ordered list of instructions and refuses any plan in which two
// instructions would fight over one path. Touches no file; paths are compared after lexical
// normalization (see `normalize_path`), except copy sources, which are kept as given.
//
// Every operation either succeeds completely or returns its error without changing the builder.
// One builder belongs to one install on one thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "application_specification/permissions.h"
#include "installer/commands/command.h"
#include "installer/commands/set_permissions.h"
#include "installer/installer_error.h"

namespace velmora::installer {

class CommandBuilder {
 public:
  // "~" expands to the agent user's home directory.
  CommandBuilder();
  explicit CommandBuilder(std::filesystem::path home);

  // Both paths are native text (see `PathText`), taken over by the plan as they are.
  std::expected<void, InstallerError> copy(PathText source, PathText destination);
  // The first request for a directory adds an instruction; later ones add nothing.
  std::expected<void, InstallerError> mkdir(const std::filesystem::path& directory);
  bool copying_file(const std::filesystem::path& path) const;
  bool making_directory(const std::filesystem::path& path) const;
  // Claims a path for one permissions entry and, unless `permission` is null (where the values
  // are not applied), plans applying it there.
  std::expected<void, InstallerError> set_permissions(
      const std::filesystem::path& path, std::shared_ptr<const ResolvedPermission> permission);
  // The planned copy destinations (for "file" entries) and directories (for "directory" entries)
  // that the entry covers. Order is not significant.
  std::expected<std::vector<std::filesystem::path>, InstallerError> find_matches(
      const application_specification::Permission& permission) const;

  // Names a destination root: the directory a file mapping installs into. Below it the install
  // follows no link (see `DestinationTree`).
  void add_root(const std::filesystem::path& root);
  const std::vector<std::filesystem::path>& roots() const { return roots_; }

  const std::vector<Command>& commands() const { return commands_; }
  // Carried out after every instruction, once the paths exist. Not part of the instructions file.
  const std::vector<SetPermissionsCommand>& permission_commands() const {
    return permission_commands_;
  }
  std::filesystem::path normalize(const std::filesystem::path& path) const;

 private:
  std::filesystem::path home_;
  std::vector<Command> commands_;
  std::vector<SetPermissionsCommand> permission_commands_;
  std::vector<std::filesystem::path> roots_;
  const PathText& copy_source(std::size_t command) const;

  // Keyed by the normalized path's text, which is canonical after normalization; the value is the
  // copy's place in `commands_`.
  std::unordered_map<std::filesystem::path::string_type, std::size_t> copy_targets_;
  std::unordered_set<std::filesystem::path::string_type> directory_targets_;
  std::unordered_set<std::filesystem::path::string_type> permission_targets_;
};

}  // namespace velmora::installer
