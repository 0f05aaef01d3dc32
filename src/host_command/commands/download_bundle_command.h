// "DownloadBundle": the first host command of every deployment.
//
// Fetches the deployment's revision (object store, GitHub, a host file or directory) or reuses
// the extracted revision of an earlier deployment of the same group, unpacks it with the checks
// the configuration asks for into the deployment's "deployment-archive" directory, makes sure
// the AppSpec file is there, and records the deployment as the group's most recent one. No state
// between runs; everything lives in the files of the deployment root.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/agent_config.h"
#include "host_command/command_dispatcher.h"
#include "host_command/deployment_archives.h"
#include "system/clock.h"

namespace velmora::ulvax_clients {
class BluvoClient;
}

namespace velmora::host_command {

inline constexpr std::string_view kBundleSourceDownloaded = "downloaded";
inline constexpr std::string_view kBundleSourceArchiveReuse = "archive-reuse";

class DownloadCommand final : public DownloadHandler {
 public:
  // `client` may be null when the agent has no object-store client.
  DownloadCommand(std::shared_ptr<const ulvax_clients::BluvoClient> client,
                  std::shared_ptr<const DeploymentArchives> archives,
                  std::shared_ptr<const config::AgentConfig> config,
                  system::Clock& clock = system::system_clock());

  std::expected<void, CommandError> execute(const DeploymentSpec& spec) override;

  // The type the bundle is checked and unpacked as.
  static std::string bundle_type(const DeploymentSpec& spec);

 private:
  std::expected<std::optional<std::string>, CommandError> download(const DeploymentSpec& spec);
  std::expected<void, CommandError> unpack_bundle(const DeploymentSpec& spec);
  // The threads that copy, unpack and secure a revision, from the configuration.
  std::size_t copy_threads() const;

  std::shared_ptr<const ulvax_clients::BluvoClient> client_;
  std::shared_ptr<const DeploymentArchives> archives_;
  std::shared_ptr<const config::AgentConfig> config_;
  system::Clock& clock_;
};

// "d-" followed by 1 to 62 digits or upper-case letters.
bool is_valid_deployment_id(std::string_view id);

// Copies the extracted revision (and a hard link to the bundle file) of deployment `source` into
// deployment `dest` of the same group, after checking that it is complete and inside the group.
std::expected<void, std::string> reuse_archive(const DeploymentArchives& archives,
                                               std::string_view group_id,
                                               std::string_view source_id, std::string_view dest_id,
                                               std::string_view appspec_filename);

std::expected<void, std::error_code> copy_into_place(const std::filesystem::path& source_archive,
                                                     const std::filesystem::path& source_bundle,
                                                     const std::filesystem::path& dest_archive,
                                                     const std::filesystem::path& dest_bundle);

void carry_bundle_etag_forward(const std::filesystem::path& source_dir,
                               const std::filesystem::path& dest_dir);

// Writes ".bundle-source" in `deployment_dir` (0600 with `restrict`, else 0644); failures are
// logged and ignored.
void record_bundle_source(const std::filesystem::path& deployment_dir, std::string_view marker,
                          bool restrict);

}  // namespace velmora::host_command
