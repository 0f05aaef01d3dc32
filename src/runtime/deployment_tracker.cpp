#include "runtime/deployment_tracker.h"

#include <cerrno>
#include <cstdio>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "config/text.h"
#include "logging/log.h"
#include "system/env_ops.h"
#include "system/text_file.h"

namespace velmora::runtime {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIdentifierLength = 4096;

// A record is a file of its own: links and other entries are never tracking files.
bool is_plain_file(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

}  // namespace

DeploymentTrackerError::DeploymentTrackerError(Kind kind, std::string message,
                                               std::error_code cause)
    : kind_(kind), message_(std::move(message)), cause_(cause) {}

DeploymentTrackerError DeploymentTrackerError::invalid_deployment_id(std::string message) {
  return DeploymentTrackerError(Kind::InvalidDeploymentId, std::move(message), {});
}

DeploymentTrackerError DeploymentTrackerError::io(std::error_code cause) {
  return DeploymentTrackerError(Kind::Io, {}, cause);
}

std::string DeploymentTrackerError::text() const {
  if (kind_ == Kind::InvalidDeploymentId) {
    return fmt::format("Invalid deployment ID: {}", message_);
  }
  return fmt::format("IO error: {}", cause_.message());
}

std::expected<fs::path, std::string> tracking_file_path(const fs::path& dir,
                                                        std::string_view deployment_id) {
  if (deployment_id.empty() || deployment_id.find('/') != std::string_view::npos ||
      deployment_id.find('\\') != std::string_view::npos ||
      deployment_id.find("..") != std::string_view::npos) {
    return std::unexpected(fmt::format("deployment_id contains path traversal characters: {}",
                                       config::quote_escaped(deployment_id)));
  }
  return dir / fs::path(std::string(deployment_id));
}

std::expected<std::string, std::string> validate_host_command_identifier(std::string_view text) {
  const std::size_t end = text.find_last_not_of(" \t\n\r");
  if (end == std::string_view::npos) {
    return std::unexpected("tracking file is empty or whitespace-only");
  }
  const std::string_view kept = text.substr(0, end + 1);
  if (kept.size() > kMaxIdentifierLength) {
    return std::unexpected(fmt::format("tracking file content exceeds {} chars (got {})",
                                       kMaxIdentifierLength, kept.size()));
  }
  for (char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte >= 127) {
      return std::unexpected("tracking file contains non-ASCII or control characters");
    }
  }
  return std::string(kept);
}

FileBasedDeploymentTracker::FileBasedDeploymentTracker(
    fs::path tracking_dir, std::chrono::seconds stale_age,
    std::shared_ptr<system::PlatformFileOperations> file_ops, system::Clock& clock)
    : tracking_dir_(std::move(tracking_dir)),
      stale_age_(stale_age),
      file_ops_(std::move(file_ops)),
      clock_(clock) {}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::start_tracking(
    std::string_view deployment_id, std::string_view host_command_identifier) {
  auto identifier = validate_host_command_identifier(host_command_identifier);
  if (!identifier) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id(identifier.error()));
  }
  std::error_code ec;
  fs::create_directories(tracking_dir_, ec);
  if (ec) {
    return std::unexpected(DeploymentTrackerError::io(ec));
  }
  auto path = tracking_file_path(tracking_dir_, deployment_id);
  if (!path) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id(path.error()));
  }
  auto written = file_ops_->write_with_retry(*path, std::as_bytes(std::span(*identifier)));
  if (!written) {
    return std::unexpected(DeploymentTrackerError::io(written.error()));
  }
  return {};
}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::stop_tracking(
    std::string_view deployment_id) {
  auto path = tracking_file_path(tracking_dir_, deployment_id);
  if (!path) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id(path.error()));
  }
  std::error_code ec;
  if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found || ec) {
    logging::warn("the tracking file does not exist", {{"path", *path}});
    return {};
  }
  if (!fs::remove(*path, ec) && ec) {
    return std::unexpected(DeploymentTrackerError::io(ec));
  }
  return {};
}

std::expected<void, DeploymentTrackerError> FileBasedDeploymentTracker::clean_all() {
  std::error_code ec;
  if (!fs::exists(tracking_dir_, ec)) {
    return {};
  }
  fs::remove_all(tracking_dir_, ec);
  if (ec) {
    return std::unexpected(DeploymentTrackerError::io(ec));
  }
  return {};
}

void FileBasedDeploymentTracker::remove_stale_files() const {
  std::error_code ec;
  fs::directory_iterator it(tracking_dir_, ec);
  if (ec) {
    std::fprintf(stderr, "Warning: could not read tracking directory for stale cleanup: %s\n",
                 tracking_dir_.string().c_str());
    return;
  }
  const auto now = clock_.wall_now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const fs::directory_entry& entry = *it;
    if (!is_plain_file(entry)) {
      continue;
    }
    std::error_code time_ec;
    const auto modified = entry.last_write_time(time_ec);
    if (time_ec) {
      continue;
    }
    const auto modified_sys = std::chrono::file_clock::to_sys(modified);
    const auto age =
        modified_sys > now ? std::chrono::system_clock::duration::zero() : now - modified_sys;
    if (age > stale_age_) {
      std::error_code remove_ec;
      fs::remove(entry.path(), remove_ec);
      if (remove_ec) {
        std::fprintf(stderr, "Warning: Failed to delete stale tracking file %s: %s\n",
                     entry.path().string().c_str(), remove_ec.message().c_str());
      }
    }
  }
}

std::expected<std::optional<ActiveDeployment>, DeploymentTrackerError>
FileBasedDeploymentTracker::get_active_deployment() {
  std::error_code ec;
  if (fs::is_directory(tracking_dir_, ec)) {
    remove_stale_files();
  }

  fs::directory_iterator it(tracking_dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  if (ec) {
    return std::unexpected(DeploymentTrackerError::io(ec));
  }
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return std::unexpected(DeploymentTrackerError::io(ec));
    }
    const fs::directory_entry& entry = *it;
    if (!is_plain_file(entry)) {
      continue;
    }
    std::error_code time_ec;
    const auto modified = entry.last_write_time(time_ec);
    if (time_ec) {
      return std::unexpected(DeploymentTrackerError::io(time_ec));
    }
    if (!newest || modified > newest_time) {
      newest = entry.path();
      newest_time = modified;
    }
  }
  if (ec) {
    return std::unexpected(DeploymentTrackerError::io(ec));
  }
  if (!newest) {
    return std::nullopt;
  }

  const std::string name = newest->filename().string();
  if (!system::is_valid_utf8(name)) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id("Invalid file name"));
  }
  auto content = system::read_text_file(*newest);
  if (!content) {
    return std::unexpected(DeploymentTrackerError::io(content.error()));
  }
  if (!system::is_valid_utf8(*content)) {
    return std::unexpected(
        DeploymentTrackerError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  auto identifier = validate_host_command_identifier(*content);
  if (!identifier) {
    return std::unexpected(DeploymentTrackerError::invalid_deployment_id(identifier.error()));
  }
  return ActiveDeployment{name, *identifier};
}

}  // namespace velmora::runtime
