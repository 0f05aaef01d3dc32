/*
 * Builds an install plan in memory: accepted copies and directories are appended to one
 * instruction list, and permission entries to a second. Destinations are normalized first, then
 * looked up in hash containers keyed by native text, so two spellings of one path collide. Checks
 * come before any change to the plan, which is why a refused call leaves it as it was.
 * `find_matches` sees only what was planned before it is called, so copies and directories have to
 * be added first.
 */
#include "installer/command_builder.h"

#include <fmt/format.h>

#include "installer/debug_log.h"
#include "installer/paths.h"
#include "logging/log.h"
#include "system/home_dir.h"

namespace velmora::installer {

namespace fs = std::filesystem;
using application_specification::ObjectType;
using application_specification::ParseError;
using application_specification::Permission;

namespace {

// Permission objects and patterns are written with forward slashes; destinations are native
// paths, so they are matched in their generic form.
bool covers(const Permission& permission, const fs::path& path) {
  // The exceptions win over the pattern. On Windows `C:\app\x` is tested as `C:/app/x`.
  const std::string text = path.generic_string();
  return permission.matches_pattern(text) && !permission.matches_except(text);
}

}  // namespace

// When no home directory is found, construction still succeeds and `home_` is empty.
CommandBuilder::CommandBuilder() : CommandBuilder(system::home_dir().value_or(fs::path())) {}

CommandBuilder::CommandBuilder(fs::path home) : home_(std::move(home)) {}

fs::path CommandBuilder::normalize(const fs::path& path) const {
  return normalize_path(path, home_);
}

std::expected<void, InstallerError> CommandBuilder::copy(PathText source, PathText destination) {
  debug("Copying {} to {}", path_string(source), path_string(destination));
  // Both paths are moved into the plan: a tree of many files is planned without copying them.
  PathText target = normalize_path(std::move(destination), home_);
  // A path is never both a planned copy and a planned directory (each refuses the other).
  if (directory_targets_.contains(target)) {
    return std::unexpected(
        InstallerError::copy_onto_directory(path_string(source), path_string(target)));
  }
  // The index is read before the append below, so it is the slot the copy will take: with two
  // instructions planned, 2 is stored and the copy becomes `commands_[2]`. The key is a copy of
  // `target`, which is still needed for the move.
  if (auto [earlier, added] = copy_targets_.try_emplace(target, commands_.size()); !added) {
    return std::unexpected(InstallerError::duplicate_copy_destination(
        path_string(source), path_string(copy_source(earlier->second)), path_string(target)));
  }
  commands_.emplace_back(CopyCommand{std::move(source), std::move(target)});
  return {};
}

std::expected<void, InstallerError> CommandBuilder::mkdir(const fs::path& directory) {
  debug("Making directory {}", directory.string());
  fs::path target = normalize(directory);
  // Refers into `target`, so it must not be read once `target` has been moved into the command.
  const fs::path::string_type& key = target.native();
  if (auto copy = copy_targets_.find(key); copy != copy_targets_.end()) {
    return std::unexpected(InstallerError::directory_onto_copy(
        target.string(), path_string(copy_source(copy->second))));
  }
  // A repeated directory is a success that adds nothing, unlike a repeated copy destination.
  if (directory_targets_.insert(key).second) {
    commands_.emplace_back(MakeDirectoryCommand{std::move(target)});
  }
  return {};
}

void CommandBuilder::add_root(const fs::path& root) {
  roots_.push_back(normalize(root));
}

// `command` must be an index held in `copy_targets_`; `std::get` throws for any other kind of
// instruction. Indexes stay valid because `commands_` only grows, but the returned reference lasts
// only until the next append.
const PathText& CommandBuilder::copy_source(std::size_t command) const {
  return std::get<CopyCommand>(commands_[command]).source;
}

bool CommandBuilder::copying_file(const fs::path& path) const {
  debug("Checking if copying file {}", path.string());
  return copy_targets_.contains(normalize(path).native());
}

// True only for directories requested through `mkdir`; parents implied by a copy's destination do
// not count.
bool CommandBuilder::making_directory(const fs::path& path) const {
  debug("Checking if making directory {}", path.string());
  return directory_targets_.contains(normalize(path).native());
}

std::expected<void, InstallerError> CommandBuilder::set_permissions(
    const fs::path& path, std::shared_ptr<const ResolvedPermission> permission) {
  debug("Setting permissions on {}", path.string());
  fs::path target = normalize(path);
  // The path is claimed even when `permission` is null, so a second entry for it is refused either
  // way.
  if (!permission_targets_.insert(target.native()).second) {
    return std::unexpected(InstallerError::duplicate_permission(target.string()));
  }
  if (permission) {
    permission_commands_.push_back({std::move(target), std::move(permission)});
  }
  return {};
}

std::expected<std::vector<fs::path>, InstallerError> CommandBuilder::find_matches(
    const Permission& permission) const {
  std::vector<fs::path> matches;
  if (permission.has_type(ObjectType::File)) {
    const bool default_acl = permission.acls() && permission.acls()->has_default_entries();
    for (const auto& [destination, command] : copy_targets_) {
      if (!covers(permission, destination)) {
        continue;
      }
      // Default entries are an error only once a planned file is really covered; an entry that
      // matches no file passes.
      if (default_acl) {
        return std::unexpected(
            InstallerError::io_failure(ParseError::acl_default_on_file().text()));
      }
      matches.emplace_back(destination);
    }
  }
  if (permission.has_type(ObjectType::Directory)) {
    for (const fs::path::string_type& directory : directory_targets_) {
      if (covers(permission, directory)) {
        matches.emplace_back(directory);
      }
    }
  }
  return matches;
}

}  // namespace velmora::installer
