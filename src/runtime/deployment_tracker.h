// Tracking of the host command in flight, so that a deployment interrupted by a crash or restart
// is reported as failed at the next start instead of leaving the service waiting.
//
// One file per deployment directly in the tracking directory, named by the deployment id. Its
// first line is the host command identifier (printable ASCII); a command that runs is recorded
// by the identifier alone, nothing trailing. Further lines say more:
//   <process group record>     the hook script running now
//   state not-started          recorded before the command is acknowledged, not executed yet
//   outcome <status>           "Succeeded" or "Failed", recorded before the completion report...
//   diagnostics <text>         ...with its diagnostics document, the rest of the file verbatim
// so that a restart reports what the command did instead of a failure, and a report repeated by
// a restart repeats the same outcome. Files of older agents hold the identifier and at most a
// group line. Its modification time is its age. The directory is the only state: no lock, no
// memory. Several command threads may track different deployments at once; two commands of one
// deployment overwrite the same file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "system/clock.h"
#include "system/secure_files.h"

namespace velmora::runtime {

// Errors of the deployment tracker. The texts are what operators read in the agent log.
class DeploymentTrackerError {
 public:
  enum class Kind { InvalidDeploymentId, Io };

  static DeploymentTrackerError invalid_deployment_id(std::string message);
  static DeploymentTrackerError io(std::error_code cause, const std::filesystem::path& path);

  Kind kind() const { return kind_; }
  // "Invalid deployment ID: {}" / "IO error: {path}: {system text}"
  std::string text() const;
  // The I/O error behind an `Io` error; empty for the other kind.
  std::error_code cause() const { return cause_; }

 private:
  DeploymentTrackerError(Kind kind, std::string message, std::error_code cause);
  Kind kind_;
  std::string message_;  // the path for `Io`
  std::error_code cause_;
};

// What a finished command reported, or is about to report: its status ("Succeeded" or "Failed")
// and the diagnostics document.
struct CommandOutcome {
  std::string status;
  std::string diagnostics;
  bool operator==(const CommandOutcome&) const = default;
};

struct ActiveDeployment {
  std::string deployment_id;            // the tracking file's name
  std::string host_command_identifier;  // its validated content
  bool operator==(const ActiveDeployment&) const = default;
};

// One record in the tracking directory, readable or not: one broken record must not hide the
// others from crash recovery.
struct TrackingRecord {
  std::string deployment_id;  // the file's name as text (lossy when it is not valid UTF-8)
  // The validated content, or why the record cannot be reported.
  std::expected<std::string, DeploymentTrackerError> host_command_identifier;
  // The process group record of the hook script that was running (see
  // `lifecycle_event::process_group_record`); none in a record without one or written by an
  // agent that kept none.
  std::optional<std::string> script_group;
  // False for a command recorded before its acknowledgement and never executed.
  bool started = true;
  // The outcome recorded before the completion report; none while the command runs.
  std::optional<CommandOutcome> outcome;
};

class DeploymentTracker {
 public:
  virtual ~DeploymentTracker() = default;
  // Records the command as received but not yet started, replacing any record of the same
  // deployment: written before the command is acknowledged, so that no acknowledged command can
  // be left without a report.
  virtual std::expected<void, DeploymentTrackerError> record_not_started(
      std::string_view deployment_id, std::string_view host_command_identifier) = 0;
  // Records the command as in flight, replacing any record of the same deployment.
  virtual std::expected<void, DeploymentTrackerError> start_tracking(
      std::string_view deployment_id, std::string_view host_command_identifier) = 0;
  // Records the command as in flight with the process group record of the hook script it runs
  // now, or (none) without one once the script has ended.
  virtual std::expected<void, DeploymentTrackerError> track_script_group(
      std::string_view deployment_id, std::string_view host_command_identifier,
      std::optional<std::string_view> script_group) = 0;
  // Records the command's outcome, to be reported again after a restart if the agent dies
  // before the record is removed.
  virtual std::expected<void, DeploymentTrackerError> record_outcome(
      std::string_view deployment_id, std::string_view host_command_identifier,
      const CommandOutcome& outcome) = 0;
  // Removes the record; a missing one is only a warning.
  virtual std::expected<void, DeploymentTrackerError> stop_tracking(
      std::string_view deployment_id) = 0;
  // The newest record after stale records have been deleted; none when there is none.
  virtual std::expected<std::optional<ActiveDeployment>, DeploymentTrackerError>
  get_active_deployment() = 0;
  // Every record, newest first (ties in listing order), after stale records have been deleted.
  // The temporary file of an interrupted write is not a record; one that an earlier process left
  // is deleted with the stale records.
  virtual std::expected<std::vector<TrackingRecord>, DeploymentTrackerError> records() = 0;
  // Removes every record together with the tracking directory.
  virtual std::expected<void, DeploymentTrackerError> clean_all() = 0;
};

class FileBasedDeploymentTracker final : public DeploymentTracker {
 public:
  static constexpr std::chrono::seconds kDefaultStaleAge{86400};

  // `restrict_dir`: the tracking directory is created owner-only, as every agent directory is
  // when "restrict_agent_dir_permissions" is on. `clock` gives the current wall time that a
  // record's age is measured against.
  FileBasedDeploymentTracker(std::filesystem::path tracking_dir, std::chrono::seconds stale_age,
                             std::shared_ptr<system::PlatformFileOperations> file_ops,
                             bool restrict_dir, system::Clock& clock = system::system_clock());

  std::expected<void, DeploymentTrackerError> record_not_started(
      std::string_view deployment_id, std::string_view host_command_identifier) override;
  std::expected<void, DeploymentTrackerError> start_tracking(
      std::string_view deployment_id, std::string_view host_command_identifier) override;
  std::expected<void, DeploymentTrackerError> track_script_group(
      std::string_view deployment_id, std::string_view host_command_identifier,
      std::optional<std::string_view> script_group) override;
  std::expected<void, DeploymentTrackerError> record_outcome(
      std::string_view deployment_id, std::string_view host_command_identifier,
      const CommandOutcome& outcome) override;
  std::expected<void, DeploymentTrackerError> stop_tracking(
      std::string_view deployment_id) override;
  std::expected<std::optional<ActiveDeployment>, DeploymentTrackerError> get_active_deployment()
      override;
  std::expected<std::vector<TrackingRecord>, DeploymentTrackerError> records() override;
  std::expected<void, DeploymentTrackerError> clean_all() override;

  const std::filesystem::path& tracking_dir() const { return tracking_dir_; }

 private:
  void remove_stale_files() const;
  std::expected<void, DeploymentTrackerError> write(std::string_view deployment_id,
                                                    std::string_view host_command_identifier,
                                                    std::string_view details);

  std::filesystem::path tracking_dir_;
  std::chrono::seconds stale_age_;
  std::shared_ptr<system::PlatformFileOperations> file_ops_;
  bool restrict_dir_;
  system::Clock& clock_;
};

// The record's path; refuses an id that is empty or holds "/", "\" or "..".
std::expected<std::filesystem::path, std::string> tracking_file_path(
    const std::filesystem::path& dir, std::string_view deployment_id);

// Trailing blanks and line breaks are dropped; the rest must be 1 to 4096 printable ASCII
// characters without spaces.
std::expected<std::string, std::string> validate_host_command_identifier(std::string_view text);

// Whether a host command can be tracked at all: its identifier must be a valid record content as
// it stands (nothing trimmed) and the deployment id a file name the tracker accepts, without
// control characters and at most 255 bytes long. Checked before a command is acknowledged, so
// that a command that could never be tracked is failed instead of abandoned.
// The error is a sentence for the operator naming what is wrong.
std::expected<void, std::string> check_trackable(std::string_view deployment_id,
                                                 std::string_view host_command_identifier);

}  // namespace velmora::runtime
