#include "installer/installer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/debug_log.h"
#include "installer/paths.h"
#include "logging/log.h"
#include "system/directory_listing.h"
#include "system/path_text.h"
#include "system/secure_files.h"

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
  return first == std::string_view::npos ? fs::path() : system::utf8_path(source.substr(first));
}

// A line break in a recorded path would split it into two clean-up lines, the second naming a
// path the agent never created; a NUL byte would end the path early when it is opened, while the
// clean-up skips its line as malformed.
template <typename Text>
bool recordable(const Text& text) {
  return std::ranges::none_of(text, [](auto c) { return c == '\n' || c == '\r' || c == '\0'; });
}

std::expected<void, InstallerError> check_recordable(const fs::path& path) {
  if (!recordable(path.native())) {
    return std::unexpected(InstallerError::unrecordable_path("destination", path.string()));
  }
  return {};
}

// Every mapping's own paths, before the clean-up of the previous install removes anything.
std::expected<void, InstallerError> check_mapping_paths(const AppSpec& spec) {
  for (const FileMapping& mapping : spec.files()) {
    if (!recordable(mapping.source())) {
      return std::unexpected(InstallerError::unrecordable_path("source", mapping.source()));
    }
    if (!recordable(mapping.destination())) {
      return std::unexpected(
          InstallerError::unrecordable_path("destination", mapping.destination()));
    }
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

  // Copies the tree at `source`, following links to directories, which could lead round a loop.
  std::expected<void, InstallerError> copy_tree(const fs::path& source,
                                                const fs::path& destination) {
    std::error_code ec;
    real_ = fs::canonical(source, ec);
    if (ec) {
      return std::unexpected(InstallerError::io_failure(ec, source.string()));
    }
    followed_from_.clear();
    return copy_directory(source, destination);
  }

  // `fresh`: the destination is known not to exist yet, so neither does anything below it.
  std::expected<void, InstallerError> copy_directory(const fs::path& source,
                                                     const fs::path& destination,
                                                     bool fresh = false) {
    const fs::path normal = builder_.normalize(destination);
    fresh = fresh || !is_directory_following_links(normal);
    if (fresh) {
      if (auto ok = mkdir(destination); !ok) {
        return ok;
      }
    }
    // Listed first, so that a deep tree does not hold one open directory per level. A file costs
    // its name and the two texts made from it, which the plan takes over.
    auto entries = system::list_directory(source);
    if (!entries) {
      return std::unexpected(InstallerError::io_failure(entries.error(), source.string()));
    }
    const Into into{destination, entry_prefix(normal), recordable(destination.native()), fresh};
    const PathText from = entry_prefix(source);
    for (const system::ListedEntry& entry : *entries) {
      std::expected<void, InstallerError> ok;
      switch (entry.kind) {
        case system::ListedEntry::Kind::Other:
          ok = copy_file(joined(from, entry.name), into, entry.name);
          break;
        case system::ListedEntry::Kind::LinkToDirectory:
          ok = follow_directory_link(source / entry.name, destination / entry.name, fresh);
          break;
        case system::ListedEntry::Kind::Directory:
          real_ /= entry.name;
          ok = copy_directory(source / entry.name, destination / entry.name, fresh);
          real_ = real_.parent_path();
          break;
      }
      if (!ok) {
        return ok;
      }
    }
    return {};
  }

  // A link whose target holds the directory being copied, or one a link on the way down was
  // followed from, would lead back here for ever. Only links cost a path resolution; plain
  // directories keep the walk linear in the number of entries.
  std::expected<void, InstallerError> follow_directory_link(const fs::path& link,
                                                            const fs::path& destination,
                                                            bool fresh) {
    std::error_code ec;
    fs::path target = fs::canonical(link, ec);
    if (ec) {
      return std::unexpected(InstallerError::io_failure(ec, link.string()));
    }
    auto holds = [&](const fs::path& inner) {
      return std::mismatch(target.begin(), target.end(), inner.begin(), inner.end()).first ==
             target.end();
    };
    if (holds(real_) || std::any_of(followed_from_.begin(), followed_from_.end(), holds)) {
      return std::unexpected(InstallerError::io_failure(
          std::make_error_code(std::errc::too_many_symbolic_link_levels), link.string()));
    }
    followed_from_.push_back(std::exchange(real_, std::move(target)));
    auto ok = copy_directory(link, destination, fresh);
    real_ = std::move(followed_from_.back());
    followed_from_.pop_back();
    return ok;
  }

  // The file `source` as `name` in the directory `destination`, which may exist.
  std::expected<void, InstallerError> copy_file(const fs::path& source, const fs::path& destination,
                                                const fs::path& name) {
    const Into into{destination, entry_prefix(builder_.normalize(destination)),
                    recordable(destination.native()), false};
    return copy_file(source.native(), into, name.native());
  }

 private:
  // A destination directory: as the mapping leads to it, for messages, and the text its entries'
  // normalized paths begin with.
  struct Into {
    const fs::path& shown;
    PathText prefix;
    bool recordable;
    bool fresh;  // known not to exist, so neither does anything in it
  };

  // The text that every path of an entry of `directory` begins with: the directory and the
  // separator that `/` would put before a name.
  static PathText entry_prefix(const fs::path& directory) {
    PathText text = (directory / "_").native();
    text.pop_back();
    return text;
  }

  static PathText joined(const PathText& prefix, const PathText& name) {
    PathText text;
    text.reserve(prefix.size() + name.size());
    text += prefix;
    text += name;
    return text;
  }

  std::expected<void, InstallerError> copy_file(PathText source, const Into& into,
                                                const PathText& name) {
    PathText destination = joined(into.prefix, name);
    std::error_code ec;
    if (!into.fresh &&
        fs::exists(fs::symlink_status(builder_.normalize(fs::path(destination)), ec))) {
      switch (behavior_.value()) {
        case Installer::FileExistsBehavior::Disallow:
          return std::unexpected(InstallerError::file_exists((into.shown / name).string()));
        case Installer::FileExistsBehavior::Overwrite:
          break;
        case Installer::FileExistsBehavior::Retain:
          return {};
      }
    }
    if (!into.recordable || !recordable(name)) {
      // Refused with the whole path, as the mapping leads to it.
      return check_recordable(into.shown / name);
    }
    return builder_.copy(std::move(source), std::move(destination));
  }

  std::expected<void, InstallerError> mkdir(const fs::path& directory) {
    if (auto ok = check_recordable(directory); !ok) {
      return ok;
    }
    return builder_.mkdir(directory);
  }

  CommandBuilder& builder_;
  Installer::FileExistsBehavior behavior_;
  // The real location of the directory being listed, kept as the walk goes down and up.
  fs::path real_;
  // The real locations that the directory links on the current branch were followed from.
  std::vector<fs::path> followed_from_;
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
  installer.permission_settings_ = {
      .ignore_ownership = hardening.ignore_ownership_in_bundle,
      .reject_unsafe_modes = hardening.reject_unsafe_permissions_in_bundle,
      .reject_unconfined_selinux = hardening.reject_unconfined_selinux_in_bundle,
      .reject_symlink_targets = hardening.reject_symlink_permission_targets,
  };
  return installer;
}

Installer Installer::with_restrict_permissions(bool restrict) const {
  Installer copy = *this;
  copy.restrict_permissions_ = restrict;
  return copy;
}

Installer Installer::with_copy_threads(std::size_t threads) const {
  Installer copy = *this;
  copy.copy_threads_ = threads;
  return copy;
}

Installer Installer::with_step_hook(StepHook hook) const {
  Installer copy = *this;
  copy.step_hook_ = std::move(hook);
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
    CleanupTree tree;
    // Backwards: files before the directories that hold them. Each path is taken exactly as it
    // was recorded: "config " trimmed would remove someone else's "config".
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      const std::string_view line = *it;
      // A line of NUL bytes was taken back by the install that wrote it (see `retract`).
      if (line.empty() || line.starts_with(kForeignCleanupPrefix) ||
          line.find_first_not_of('\0') == std::string_view::npos) {
        continue;
      }
      if (line.find('\0') != std::string_view::npos || climbs_above_root(line)) {
        logging::warn("Skipping malformed cleanup entry", {{"line", line}});
        continue;
      }
      const RemoveCommand removal{system::utf8_path(line)};
      debug("Cleanup: removing {:?}", line);
      if (auto removed = removal.execute(tree); !removed) {
        return removed;
      }
      if (step_hook_) {
        step_hook_("removed", removal.file);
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
  const fs::path destination = system::utf8_path(mapping.destination());
  builder.add_root(destination);
  if (is_directory_following_links(source)) {
    if (auto ok = planner.fill_missing_ancestors(destination); !ok) {
      return ok;
    }
    return planner.copy_tree(source, destination);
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
  return planner.copy_file(source, destination, name);
}

std::expected<Installer::ResolvedPermissions, InstallerError> Installer::resolve_permissions(
    const AppSpec& spec) const {
  ResolvedPermissions resolved;
  resolved.reserve(spec.permissions().size());
  for (const Permission& permission : spec.permissions()) {
    if (!applies_permissions()) {
      resolved.push_back(nullptr);
      continue;
    }
    auto entry = resolve_permission(permission, permission_settings_);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    resolved.push_back(std::make_shared<const ResolvedPermission>(std::move(*entry)));
  }
  return resolved;
}

std::expected<void, InstallerError> Installer::plan_permission(
    CommandBuilder& builder, const Permission& permission,
    std::shared_ptr<const ResolvedPermission> resolved) const {
  const fs::path object(permission.object());
  if (resolved && permission_settings_.reject_symlink_targets) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(builder.normalize(object), ec))) {
      return std::unexpected(InstallerError::symlink_permission_target(permission.object()));
    }
  }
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
    return builder.set_permissions(object, std::move(resolved));
  }
  if (builder.making_directory(object) || is_directory_following_links(object)) {
    auto matches = builder.find_matches(permission);
    if (!matches) {
      return std::unexpected(matches.error());
    }
    for (const fs::path& path : *matches) {
      if (auto ok = builder.set_permissions(path, resolved); !ok) {
        return ok;
      }
    }
  }
  return {};
}

std::expected<CommandBuilder, InstallerError> Installer::plan(const AppSpec& spec) const {
  auto resolved = resolve_permissions(spec);
  if (!resolved) {
    return std::unexpected(resolved.error());
  }
  return plan(spec, *resolved);
}

std::expected<CommandBuilder, InstallerError> Installer::plan(
    const AppSpec& spec, const ResolvedPermissions& resolved) const {
  CommandBuilder builder;
  debug("Processing {} file mappings", spec.files().size());
  const FileExistsBehavior behavior = spec.file_exists_behavior().value_or(behavior_);
  for (const FileMapping& mapping : spec.files()) {
    if (auto ok = plan_mapping(builder, mapping, behavior); !ok) {
      return std::unexpected(ok.error());
    }
  }
  debug("Processing {} permissions", spec.permissions().size());
  for (std::size_t i = 0; i < spec.permissions().size(); ++i) {
    if (auto ok = plan_permission(builder, spec.permissions()[i], resolved[i]); !ok) {
      return std::unexpected(ok.error());
    }
  }
  debug("Generated {} commands", builder.commands().size());
  return builder;
}

std::expected<void, InstallerError> Installer::apply_permissions(const CommandBuilder& builder,
                                                                 DestinationTree& tree) const {
  const bool apply_contexts = selinux_enabled();
  std::vector<std::string> skipped;
  for (const SetPermissionsCommand& command : builder.permission_commands()) {
    if (auto ok =
            command.execute(tree, !permission_settings_.reject_symlink_targets, apply_contexts);
        !ok) {
      return ok;
    }
    const ResolvedPermission& permission = *command.permission;
    if (permission.context && !apply_contexts) {
      std::string entry = fmt::format("{} ({})", permission.object, permission.context->type_());
      if (std::find(skipped.begin(), skipped.end(), entry) == skipped.end()) {
        skipped.push_back(std::move(entry));
      }
    }
  }
  if (!skipped.empty()) {
    logging::info("SELinux is not enabled on this host; contexts not applied",
                  {{"contexts", fmt::format("{}", fmt::join(skipped, ", "))}});
  }
  return {};
}

std::expected<void, InstallerError> Installer::install(std::string_view deployment_group_id,
                                                       const AppSpec& spec) {
  debug("Starting installation for deployment group: {}", deployment_group_id);
  const fs::path cleanup_file = instructions_dir_ / fmt::format("{}-cleanup", deployment_group_id);
  // Before the clean-up: an entry this host cannot apply must not cost the previous install.
  auto resolved = resolve_permissions(spec);
  if (!resolved) {
    return std::unexpected(resolved.error());
  }
  if (auto ok = check_mapping_paths(spec); !ok) {
    return ok;
  }
  if (auto ok = execute_cleanup(cleanup_file); !ok) {
    return ok;
  }
  auto builder = plan(spec, *resolved);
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
  CleanupWriter cleanup(std::move(*file), cleanup_file);
  DestinationTree tree(builder->roots());
  // After the copies only the permissions look at files again, and only at those they change.
  std::unordered_set<fs::path::string_type> changed_later;
  for (const SetPermissionsCommand& command : builder->permission_commands()) {
    changed_later.insert(command.path.native());
  }
  tree.look_again_at(std::move(changed_later));
  CopyWorkers workers(copy_threads_);
  if (auto ok = execute_all(commands, cleanup, tree, workers); !ok) {
    return ok;
  }
  if (step_hook_) {
    step_hook_("copied", fs::path());
  }
  if (auto ok = apply_permissions(*builder, tree); !ok) {
    return ok;
  }
  debug("Installation completed successfully");
  logging::info("Installation completed",
                {{"deployment_group_id", deployment_group_id}, {"command_count", commands.size()}});
  return {};
}

std::expected<std::string, InstallerError> instructions_json(const std::vector<Command>& commands) {
  // Written as text rather than built as a document first: for a tree of many thousand files the
  // document cost more than the copies did.
  if (commands.empty()) {
    return "{\n  \"instructions\": []\n}";
  }
  std::string text = "{\n  \"instructions\": [\n";
  // Sized once: the text of a large plan is tens of megabytes, and growing it would copy it over
  // and over. Each instruction takes its paths and under a hundred bytes of framing.
  std::size_t size = text.size();
  for (const Command& command : commands) {
    size += 100 + std::visit(
                      [](const auto& c) {
                        using Kind = std::decay_t<decltype(c)>;
                        if constexpr (std::is_same_v<Kind, CopyCommand>) {
                          return c.source.size() + c.destination.size();
                        } else if constexpr (std::is_same_v<Kind, MakeDirectoryCommand>) {
                          return c.directory.native().size();
                        } else {
                          return c.file.native().size();
                        }
                      },
                      command);
  }
  text.reserve(size);
  try {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      append_json(commands[i], text);
      text += i + 1 < commands.size() ? ",\n" : "\n";
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(InstallerError::json_failure(e.what()));
  }
  text += "  ]\n}";
  return text;
}

}  // namespace velmora::installer
