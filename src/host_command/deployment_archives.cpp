#include "host_command/deployment_archives.h"

namespace velmora::host_command {

namespace fs = std::filesystem;

DeploymentArchives::DeploymentArchives(fs::path root, fs::path instructions_dir,
                                       std::uint32_t max_revisions)
    : root_(std::move(root)),
      instructions_dir_(std::move(instructions_dir)),
      max_revisions_(max_revisions) {}

DeploymentArchives DeploymentArchives::with_restrict_permissions(bool restrict) const {
  DeploymentArchives copy = *this;
  copy.restrict_permissions_ = restrict;
  return copy;
}

fs::path DeploymentArchives::deployment_root_dir(std::string_view group_id,
                                                 std::string_view deployment_id) const {
  return root_ / group_id / deployment_id;
}

fs::path DeploymentArchives::archive_dir(std::string_view group_id,
                                         std::string_view deployment_id) const {
  return deployment_root_dir(group_id, deployment_id) / "deployment-archive";
}

fs::path DeploymentArchives::artifact_bundle_path(std::string_view group_id,
                                                  std::string_view deployment_id) const {
  return deployment_root_dir(group_id, deployment_id) / "bundle.tar";
}

}  // namespace velmora::host_command
