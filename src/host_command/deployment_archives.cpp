#include "host_command/deployment_archives.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "host_command/deployment_history.h"
#include "host_command/extracted_tree.h"
#include "logging/log.h"
#include "system/env_ops.h"
#include "system/secure_files.h"
#include "system/text.h"

namespace velmora::host_command {

namespace fs = std::filesystem;

namespace {

std::string most_recent_name(std::string_view group_id) {
  return fmt::format("{}_most_recent_install", group_id);
}

std::string last_successful_name(std::string_view group_id) {
  return fmt::format("{}_last_successful_install", group_id);
}

// A path, with room to spare; a larger file is no tracking file of ours.
constexpr std::size_t kMaxTrackingFile = 64 * 1024;

// Any read problem means "no earlier deployment".
std::optional<fs::path> read_tracking_file(const fs::path& path) {
  // A directory or anything else that cannot be read as a file is "none", never an empty path.
  auto content = system::read_regular_file(path, kMaxTrackingFile);
  if (!content) {
    return std::nullopt;
  }
  std::string text = std::move(*content);
  if (!system::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return fs::path(system::trim_whitespace(text));
}

// The deployments with a command running in this process. Pruning holds the lock while it
// deletes, so a command cannot start on a directory that is being removed.
struct InFlight {
  std::mutex mutex;
  std::multiset<fs::path> dirs;
};

InFlight& in_flight() {
  static InFlight* registry = new InFlight();  // never destroyed: command threads may outlive main
  return *registry;
}

}  // namespace

InFlightDeployment::InFlightDeployment(fs::path deployment_dir) : dir_(std::move(deployment_dir)) {
  InFlight& registry = in_flight();
  const std::lock_guard lock(registry.mutex);
  registry.dirs.insert(dir_);
}

InFlightDeployment::~InFlightDeployment() {
  InFlight& registry = in_flight();
  const std::lock_guard lock(registry.mutex);
  registry.dirs.erase(registry.dirs.find(dir_));
}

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

std::optional<fs::path> DeploymentArchives::most_recent_dir(std::string_view group_id) const {
  return read_tracking_file(instructions_dir_ / most_recent_name(group_id));
}

fs::path DeploymentArchives::last_successful_file(std::string_view group_id) const {
  return instructions_dir_ / last_successful_name(group_id);
}

std::optional<fs::path> DeploymentArchives::last_successful_dir(std::string_view group_id) const {
  return read_tracking_file(last_successful_file(group_id));
}

std::expected<void, std::error_code> DeploymentArchives::write_tracking_file(
    const fs::path& path, const fs::path& deployment_dir) const {
  if (auto written = system::write_file_secure(path, deployment_dir.string()); !written) {
    return written;
  }
  if (restrict_permissions_) {
    return {};
  }
  // Without restriction the tracking files are world-readable, as other tools on the host read
  // them; the atomic write always creates them owner-only.
  std::error_code error;
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  error);
  if (error) {
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> DeploymentArchives::update_most_recent(
    std::string_view group_id, const fs::path& deployment_dir) const {
  return write_tracking_file(instructions_dir_ / most_recent_name(group_id), deployment_dir);
}

std::expected<void, std::error_code> DeploymentArchives::update_last_successful(
    std::string_view group_id, const fs::path& deployment_dir) const {
  return write_tracking_file(last_successful_file(group_id), deployment_dir);
}

std::expected<void, std::error_code> DeploymentArchives::cleanup_old_archives(
    std::string_view group_id, const fs::path& current_dir) const {
  const fs::path group_dir = root_ / group_id;
  std::error_code error;
  static_cast<void>(fs::status(group_dir, error));
  if (error) {
    return {};
  }
  fs::directory_iterator entries(group_dir, error);
  if (error) {
    return std::unexpected(error);
  }

  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  // An entry that cannot be read ends the listing early rather than failing the prune.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_directory(entry_error) || entry_error) {
      continue;
    }
    if (it->path() == current_dir) {
      continue;
    }
    candidates.push_back({it->path(), fs::file_time_type()});
  }

  const std::size_t count = candidates.size();
  if (count < max_revisions_) {
    return {};
  }
  const std::size_t to_delete = count - max_revisions_ + 1;

  if (auto last_successful = last_successful_dir(group_id)) {
    std::erase_if(candidates, [&](const Candidate& c) { return c.path == *last_successful; });
  }
  // A rollback deploys one of these again, from this directory.
  for (const std::string& id :
       kept_for_rollback(read_history(history_file(instructions_dir_, group_id)))) {
    std::erase_if(candidates, [&](const Candidate& c) { return c.path == group_dir / id; });
  }
  for (Candidate& c : candidates) {
    std::error_code time_error;
    auto modified = fs::last_write_time(c.path, time_error);
    // Unreadable times sort first, as if modified at the epoch.
    c.modified = time_error
                     ? fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point())
                     : modified;
  }
  std::ranges::stable_sort(candidates, {}, &Candidate::modified);

  InFlight& registry = in_flight();
  const std::lock_guard lock(registry.mutex);
  std::erase_if(candidates, [&](const Candidate& c) { return registry.dirs.contains(c.path); });
  for (std::size_t i = 0; i < std::min(to_delete, candidates.size()); ++i) {
    const fs::path& path = candidates[i].path;
    logging::debug(fmt::format("Deleting old archive: {}", path.string()));
    if (auto removed = remove_tree(path); !removed) {
      logging::debug(
          fmt::format("Failed to delete {}: {}", path.string(), removed.error().message()));
    }
  }
  return {};
}

}  // namespace velmora::host_command
