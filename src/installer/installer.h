// Installs the files section of an AppSpec for one deployment group.
//
// Before installing it removes what the group's previous install put on the host, using the
// clean-up file that install left; then it plans the whole install (nothing touches the disk while
// planning, so a conflicting plan fails before any write), writes the plan to
// "{group}-install.json" and executes it while recording, instruction by instruction, what it
// created in a fresh "{group}-cleanup". Installs of different groups may run at once; two installs
// of one group must not.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "application_specification/app_spec.h"
#include "config/agent_config.h"
#include "installer/command_builder.h"
#include "installer/commands/set_permissions.h"
#include "installer/installer_error.h"

namespace velmora::installer {

class Installer {
 public:
  using FileExistsBehavior = application_specification::FileExistsBehavior;

  Installer(std::filesystem::path archive_dir, std::filesystem::path instructions_dir,
            FileExistsBehavior behavior);
  // The bundle hardening settings: path traversal, and how permissions entries are applied.
  static Installer with_options(std::filesystem::path archive_dir,
                                std::filesystem::path instructions_dir, FileExistsBehavior behavior,
                                const config::HardeningConfig& hardening);
  Installer with_restrict_permissions(bool restrict) const;
  // Copies on `threads` threads (see `execute_all`); one, the default, copies in order.
  Installer with_copy_threads(std::size_t threads) const;
  // Called between two steps where another process could change the destination: after the
  // copies, before the permissions ("copied", an empty path), and after each removal of the
  // clean-up ("removed", the line's path). Tests play such a process through it.
  using StepHook = std::function<void(std::string_view step, const std::filesystem::path& path)>;
  Installer with_step_hook(StepHook hook) const;

  std::expected<void, InstallerError> install(std::string_view deployment_group_id,
                                              const application_specification::AppSpec& spec);

  // The two steps of `install`, for callers and tests that need them apart.
  std::expected<void, InstallerError> execute_cleanup(const std::filesystem::path& cleanup_file);
  std::expected<CommandBuilder, InstallerError> plan(
      const application_specification::AppSpec& spec) const;

 private:
  using ResolvedPermissions = std::vector<std::shared_ptr<const ResolvedPermission>>;

  // One per permissions entry, in order; null entries where the values are not applied.
  std::expected<ResolvedPermissions, InstallerError> resolve_permissions(
      const application_specification::AppSpec& spec) const;
  std::expected<CommandBuilder, InstallerError> plan(const application_specification::AppSpec& spec,
                                                     const ResolvedPermissions& resolved) const;
  std::expected<void, InstallerError> plan_mapping(
      CommandBuilder& builder, const application_specification::FileMapping& mapping,
      FileExistsBehavior behavior) const;
  std::expected<void, InstallerError> plan_permission(
      CommandBuilder& builder, const application_specification::Permission& permission,
      std::shared_ptr<const ResolvedPermission> resolved) const;
  std::expected<void, InstallerError> apply_permissions(const CommandBuilder& builder,
                                                        DestinationTree& tree) const;

  std::filesystem::path archive_dir_;
  std::filesystem::path instructions_dir_;
  FileExistsBehavior behavior_;
  bool reject_path_traversal_ = false;
  PermissionSettings permission_settings_;
  bool restrict_permissions_ = false;
  std::size_t copy_threads_ = 1;
  StepHook step_hook_;
};

// The plan as the instructions file holds it: sorted keys, two-space indent, no final line end.
std::expected<std::string, InstallerError> instructions_json(const std::vector<Command>& commands);

}  // namespace velmora::installer
