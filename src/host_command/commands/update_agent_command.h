// "UpdateDeploymentAgent": fetches the agent's install script from the regional release bucket,
// runs it with "/bin/sh <script> auto" and records the run in the updater log.
//
// The script installs the newest agent package, whose own post-install steps restart the agent;
// this command restarts nothing. It does not look at the deployment specification and touches
// nothing under the deployment root. It blocks the calling command thread until the script ends.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_command/command_dispatcher.h"
#include "host_command/command_error.h"
#include "ulvax_clients/bluvo_client.h"

namespace velmora::host_command {

class UpdateAgentCommand final : public UpdateHandler {
 public:
  // `bluvo_client` may be null (local deployments have none); `updater_log` defaults to the
  // agent's updater log.
  UpdateAgentCommand(std::string region, std::unique_ptr<ulvax_clients::BluvoClient> bluvo_client,
                     std::filesystem::path updater_log);
  UpdateAgentCommand(std::string region, std::unique_ptr<ulvax_clients::BluvoClient> bluvo_client);

  // The single line "Update installed successfully", or the failure.
  std::expected<std::vector<std::string>, CommandError> execute() override;

  // "ulvax-velmora-{region}"
  static std::string bucket_name(std::string_view region);

 private:
  std::expected<std::vector<std::string>, CommandError> download_and_run(
      const std::filesystem::path& script) const;
  void append_updater_log(const std::filesystem::path& script, int exit_code,
                          std::string_view stdout_text, std::string_view stderr_text) const;

  std::string region_;
  std::unique_ptr<ulvax_clients::BluvoClient> bluvo_client_;
  std::filesystem::path updater_log_;
};

}  // namespace velmora::host_command
