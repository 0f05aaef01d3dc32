#include "installer/installer.h"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "installer/debug_log.h"
#include "installer/paths.h"
#include "logging/log.h"
#include "system/secure_files.h"
#include "system/text.h"

namespace velmora::installer {

namespace fs = std::filesystem;
using application_specification::AppSpec;
using application_specification::FileMapping;
using application_specification::ObjectType;
using application_specification::Permission;

namespace {

// Entries of this form belong to another platform's clean-up.
constexpr std::string_view kForeignCleanupPrefix{"semanage\0", 9};

fs::path strip_leading_separators(std::string_view source) {
  std::size_t first = source.find_first_not_of("/\\");
  return first == std::string_view::npos ? fs::path() : fs::path(source.substr(first));
}

// A line break in a recorded path would split it into two clean-up lines, the second naming a
// path the agent never created.
std::expected<void, InstallerError> check_recordable(const fs::path& path) {
  if (path.native().find_first_of("\n\r") != fs::path::string_type::npos) {
    return std::unexpected(InstallerError::io_failure(
        fmt::format("path cannot be recorded in the clean-up file: {:?}", path.string())));
  }
  return {};
}

bool is_directory_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

class Planner {
 public:
  Planner(CommandBuilder& builder, Installer::FileExistsBehavior behavior)
      : builder_(builder), behavior_(behavior) {}

  std::expected<void, InstallerError> fill_missing_ancestors(const fs::path& path) {
    std::vector<fs::path> missing;
    fs::path normalized = builder_.normalize(path);
    for (fs::path ancestor = normalized.parent_path(); !ancestor.empty();
         ancestor = ancestor.parent_path()) {
      if (ancestor == "." || ancestor == ancestor.root_path()) {
        break;
      }
      std::error_code ec;
      if (fs::exists(ancestor, ec)) {
        break;
      }
      missing.push_back(ancestor);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (auto ok = mkdir(*it); !ok) {
        return ok;
      }
    }
    return {};
  }

  std::expected<void, InstallerError> copy_directory(const fs::path& source,
                                                     const fs::path& destination) {
    // Following links into directories could otherwise go round a loop for ever.
    std::error_code ec;
    fs::path real = fs::canonical(source, ec);
    if (ec) {
      return std::unexpected(InstallerError::io_failure(ec, source.string()));
    }
    if (!on_stack_.insert(real.native()).second) {
      return std::unexpected(InstallerError::io_failure(
          std::make_error_code(std::errc::too_many_symbolic_link_levels), source.string()));
    }
    if (!is_directory_following_links(builder_.normalize(destination))) {
      if (auto ok = mkdir(destination); !ok) {
        return ok;
      }
    }
    fs::directory_iterator it(source, ec);
    if (ec) {
      return std::unexpected(InstallerError::io_failure(ec, source.string()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      fs::path child_destination = destination / entry.path().filename();
      std::error_code type_ec;
      std::expected<void, InstallerError> ok;
      if (entry.is_directory(type_ec)) {
        ok = copy_directory(entry.path(), child_destination);
      } else {
        ok = copy_file(entry.path(), child_destination);
      }
      if (!ok) {
        return ok;
      }
    }
    if (ec) {
      return std::unexpected(InstallerError::io_failure(ec, source.string()));
    }
    on_stack_.erase(real.native());
    return {};
  }

  std::expected<void, InstallerError> copy_file(const fs::path& source,
                                                const fs::path& destination) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(builder_.normalize(destination), ec))) {
      switch (behavior_.value()) {
        case Installer::FileExistsBehavior::Disallow:
          return std::unexpected(InstallerError::file_exists(destination.string()));
        case Installer::FileExistsBehavior::Overwrite:
          break;
        case Installer::FileExistsBehavior::Retain:
          return {};
      }
    }
    if (auto ok = check_recordable(destination); !ok) {
      return ok;
    }
    return builder_.copy(source, destination);
  }

 private:
  std::expected<void, InstallerError> mkdir(const fs::path& directory) {
    if (auto ok = check_recordable(directory); !ok) {
      return ok;
    }
    return builder_.mkdir(directory);
  }

  CommandBuilder& builder_;
  Installer::FileExistsBehavior behavior_;
  std::set<fs::path::string_type> on_stack_;
};

}  // namespace

Installer::Installer(fs::path archive_dir, fs::path instructions_dir, FileExistsBehavior behavior)
    : archive_dir_(std::move(archive_dir)),
      instructions_dir_(std::move(instructions_dir)),
      behavior_(behavior) {}

Installer Installer::with_options(fs::path archive_dir, fs::path instructions_dir,
                                  FileExistsBehavior behavior,
                                  const config::HardeningConfig& hardening) {
  Installer installer(std::move(archive_dir), std::move(instructions_dir), behavior);
  installer.reject_path_traversal_ = hardening.reject_path_traversal_in_bundle;
  return installer;
}

Installer Installer::with_restrict_permissions(bool restrict) const {
  Installer copy = *this;
  copy.restrict_permissions_ = restrict;
  return copy;
}

std::expected<void, InstallerError> Installer::execute_cleanup(const fs::path& cleanup_file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(cleanup_file, ec);
  if (status.type() == fs::file_type::not_found) {
    return {};
  }
  if (ec) {
    return std::unexpected(InstallerError::io_failure(ec, cleanup_file.string()));
  }
  if (fs::is_directory(status) || fs::is_symlink(status)) {
    logging::warn("Cleanup file is not a regular file; skipping cleanup execution",
                  {{"path", cleanup_file}});
  } else {
    std::ifstream in(cleanup_file, std::ios::binary);
    if (!in) {
      return std::unexpected(InstallerError::io_failure(
          std::error_code(errno, std::generic_category()), cleanup_file.string()));
    }
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
      return std::unexpected(InstallerError::io_failure(std::make_error_code(std::errc::io_error),
                                                        cleanup_file.string()));
    }
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // A last line without its line feed was cut short by a crash and is not trusted.
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
      lines.push_back(std::string_view(text).substr(start, end - start));
    }
    debug("Executing {} cleanup commands", lines.size());
    // Backwards: files before the directories that hold them.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string_view line = system::trim_whitespace(*it);
      if (line.empty() || line.starts_with(kForeignCleanupPrefix)) {
        continue;
      }
      if (line.find('\0') != std::string_view::npos || climbs_above_root(line)) {
        logging::warn("Skipping malformed cleanup entry", {{"line", line}});
        continue;
      }
      debug("Cleanup: removing {:?}", line);
      if (auto removed = RemoveCommand{fs::path(line)}.execute(); !removed) {
        return removed;
      }
    }
  }
  // Deleted as a file: a directory in its place fails here rather than being emptied.
  if (fs::is_directory(status)) {
    return std::unexpected(InstallerError::io_failure(
        std::make_error_code(std::errc::is_a_directory), cleanup_file.string()));
  }
  fs::remove(cleanup_file, ec);
  if (ec) {
    return std::unexpected(InstallerError::io_failure(ec, cleanup_file.string()));
  }
  return {};
}

std::expected<void, InstallerError> Installer::plan_mapping(CommandBuilder& builder,
                                                            const FileMapping& mapping,
                                                            FileExistsBehavior behavior) const {
  const fs::path source = archive_dir_ / strip_leading_separators(mapping.source());
  debug("Processing file mapping from source: {}", source.string());
  if (reject_path_traversal_) {
    const fs::path archive = builder.normalize(archive_dir_);
    if (!starts_with_components(builder.normalize(source), archive)) {
      return std::unexpected(
          InstallerError::source_escapes_archive(mapping.source(), archive.string()));
    }
  }
  debug("Destination: {}", mapping.destination());
  if (reject_path_traversal_ && climbs_above_root(mapping.destination())) {
    return std::unexpected(InstallerError::destination_climbs_above_root(mapping.destination()));
  }
  Planner planner(builder, behavior);
  const fs::path destination(mapping.destination());
  if (is_directory_following_links(source)) {
    if (auto ok = planner.fill_missing_ancestors(destination); !ok) {
      return ok;
    }
    return planner.copy_directory(source, destination);
  }
  const fs::path name = source.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(InstallerError::source_without_file_name(mapping.source()));
  }
  const fs::path file_destination = destination / name;
  debug("File copy destination: {}", file_destination.string());
  if (auto ok = planner.fill_missing_ancestors(file_destination); !ok) {
    return ok;
  }
  return planner.copy_file(source, file_destination);
}

std::expected<void, InstallerError> Installer::plan_permission(CommandBuilder& builder,
                                                               const Permission& permission) const {
  const fs::path object(permission.object());
  auto as_install_error = [](const application_specification::ParseError& e) {
    return InstallerError::io_failure(e.text());
  };
  if (builder.copying_file(object) && permission.has_type(ObjectType::File)) {
    if (auto ok = permission.validate_file_permission(); !ok) {
      return std::unexpected(as_install_error(ok.error()));
    }
    if (auto ok = permission.validate_file_acl(); !ok) {
      return std::unexpected(as_install_error(ok.error()));
    }
    return builder.set_permissions(object);
  }
  if (builder.making_directory(object) || is_directory_following_links(object)) {
    auto matches = builder.find_matches(permission);
    if (!matches) {
      return std::unexpected(matches.error());
    }
    for (const fs::path& path : *matches) {
      if (auto ok = builder.set_permissions(path); !ok) {
        return ok;
      }
    }
  }
  return {};
}

std::expected<CommandBuilder, InstallerError> Installer::plan(const AppSpec& spec) const {
  CommandBuilder builder;
  debug("Processing {} file mappings", spec.files().size());
  const FileExistsBehavior behavior = spec.file_exists_behavior().value_or(behavior_);
  for (const FileMapping& mapping : spec.files()) {
    if (auto ok = plan_mapping(builder, mapping, behavior); !ok) {
      return std::unexpected(ok.error());
    }
  }
  debug("Processing {} permissions", spec.permissions().size());
  for (const Permission& permission : spec.permissions()) {
    if (auto ok = plan_permission(builder, permission); !ok) {
      return std::unexpected(ok.error());
    }
  }
  debug("Generated {} commands", builder.commands().size());
  return builder;
}

std::expected<void, InstallerError> Installer::install(std::string_view deployment_group_id,
                                                       const AppSpec& spec) {
  debug("Starting installation for deployment group: {}", deployment_group_id);
  const fs::path cleanup_file = instructions_dir_ / fmt::format("{}-cleanup", deployment_group_id);
  if (auto ok = execute_cleanup(cleanup_file); !ok) {
    return ok;
  }
  auto builder = plan(spec);
  if (!builder) {
    return std::unexpected(builder.error());
  }
  const std::vector<Command>& commands = builder->commands();
  auto json = instructions_json(commands);
  if (!json) {
    return std::unexpected(json.error());
  }
  const fs::path instructions_file =
      instructions_dir_ / fmt::format("{}-install.json", deployment_group_id);
  if (auto written = system::write_file_secure(instructions_file, *json); !written) {
    return std::unexpected(InstallerError::io_failure(written.error(), instructions_file.string()));
  }
  if (!restrict_permissions_) {
    std::error_code ec;
    fs::permissions(instructions_file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
    if (ec) {
      return std::unexpected(InstallerError::io_failure(ec, instructions_file.string()));
    }
  }
  auto file = system::create_file_secure(cleanup_file);
  if (!file) {
    return std::unexpected(InstallerError::io_failure(file.error(), cleanup_file.string()));
  }
  CleanupWriter cleanup(std::move(*file));
  for (const Command& command : commands) {
    if (auto ok = execute(command, cleanup); !ok) {
      return ok;
    }
  }
  debug("Installation completed successfully");
  logging::info("Installation completed",
                {{"deployment_group_id", deployment_group_id}, {"command_count", commands.size()}});
  return {};
}

std::expected<std::string, InstallerError> instructions_json(const std::vector<Command>& commands) {
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const Command& command : commands) {
      list.push_back(to_h(command));
    }
    nlohmann::json document = {{"instructions", std::move(list)}};
    return document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(InstallerError::json_failure(e.what()));
  }
}

}  // namespace velmora::installer
