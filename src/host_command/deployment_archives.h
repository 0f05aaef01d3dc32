// The layout of the deployment root and the per-group tracking files.
//
//   <root>/deployment-instructions/<group>_most_recent_install     last downloaded deployment dir
//   <root>/deployment-instructions/<group>_last_successful_install  last installed deployment dir
//   <root>/<group>/<deployment>/deployment-archive/                 the unpacked revision
//   <root>/<group>/<deployment>/bundle.tar                          the downloaded bundle
//
// The value is immutable after construction and shared read-only by every command thread; all
// state lives in the files. Group and deployment ids come from a verified `DeploymentSpec` and
// are safe path components; the path functions only join names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace velmora::host_command {

class DeploymentArchives {
 public:
  DeploymentArchives(std::filesystem::path root, std::filesystem::path instructions_dir,
                     std::uint32_t max_revisions);

  // A copy whose tracking files are written 0600 instead of 0644.
  DeploymentArchives with_restrict_permissions(bool restrict) const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& instructions_dir() const { return instructions_dir_; }
  std::uint32_t max_revisions() const { return max_revisions_; }
  bool restrict_permissions() const { return restrict_permissions_; }

  std::filesystem::path deployment_root_dir(std::string_view group_id,
                                            std::string_view deployment_id) const;
  std::filesystem::path archive_dir(std::string_view group_id,
                                    std::string_view deployment_id) const;
  std::filesystem::path artifact_bundle_path(std::string_view group_id,
                                             std::string_view deployment_id) const;

  // The group's tracking file of its last successful deployment.
  std::filesystem::path last_successful_file(std::string_view group_id) const;

  // The content of the group's tracking file, trimmed; none when it cannot be read.
  std::optional<std::filesystem::path> most_recent_dir(std::string_view group_id) const;
  std::optional<std::filesystem::path> last_successful_dir(std::string_view group_id) const;

  // Replace the group's tracking file atomically. The instructions directory must exist.
  std::expected<void, std::error_code> update_most_recent(
      std::string_view group_id, const std::filesystem::path& deployment_dir) const;
  std::expected<void, std::error_code> update_last_successful(
      std::string_view group_id, const std::filesystem::path& deployment_dir) const;

  // Prunes the group's oldest deployment directories so that it keeps about max_revisions; the
  // current and the last successful directories, the two newest successful deployments of the
  // group's history (what a rollback deploys again, see `kept_for_rollback`), and any deployment
  // with a command running in this process (`InFlightDeployment`), are never removed.
  std::expected<void, std::error_code> cleanup_old_archives(
      std::string_view group_id, const std::filesystem::path& current_dir) const;

 private:
  std::expected<void, std::error_code> write_tracking_file(
      const std::filesystem::path& path, const std::filesystem::path& deployment_dir) const;

  std::filesystem::path root_;
  std::filesystem::path instructions_dir_;
  std::uint32_t max_revisions_;
  bool restrict_permissions_ = false;
};

// Marks a deployment directory as in use by a running command for as long as the value lives;
// pruning skips it. Marks nest: one deployment may have several commands at once.
class InFlightDeployment {
 public:
  explicit InFlightDeployment(std::filesystem::path deployment_dir);
  ~InFlightDeployment();
  InFlightDeployment(const InFlightDeployment&) = delete;
  InFlightDeployment& operator=(const InFlightDeployment&) = delete;

 private:
  std::filesystem::path dir_;
};

}  // namespace velmora::host_command
