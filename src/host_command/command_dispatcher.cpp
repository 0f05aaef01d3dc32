#include "host_command/command_dispatcher.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "system/secure_files.h"

namespace velmora::host_command {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdateCommand = "UpdateDeploymentAgent";

std::expected<void, CommandError> create_dir(const fs::path& dir, bool restrict_dirs) {
  if (auto created = system::create_dir(dir, restrict_dirs); !created) {
    return std::unexpected(CommandError(fmt::format("Failed to create the directory {}: {}",
                                                    dir.string(), created.error().message())));
  }
  return {};
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<const DeploymentArchives> archives,
                                     CommandHandlers handlers, bool restrict_dirs)
    : archives_(std::move(archives)),
      handlers_(std::move(handlers)),
      restrict_dirs_(restrict_dirs) {}

std::expected<std::vector<std::string>, CommandError> CommandDispatcher::execute_command(
    std::string_view command_name, const DeploymentSpec& spec) const {
  logging::debug(fmt::format("Command {} dispatching", command_name));
  if (command_name == kUpdateCommand) {
    return handlers_.update->execute();
  }

  // Created before the name is examined, so even an unsupported command leaves them behind.
  const fs::path group_dir = archives_->root() / spec.deployment_group_id;
  const fs::path deployment_dir = group_dir / spec.deployment_id;
  // Before the directory exists, so a concurrent prune of the group never removes it under us.
  const InFlightDeployment in_flight(deployment_dir);
  for (const fs::path& dir : {group_dir, deployment_dir}) {
    if (auto created = create_dir(dir, restrict_dirs_); !created) {
      return std::unexpected(created.error());
    }
  }

  const logging::Fields done_fields = {{"command_name", command_name},
                                       {"deployment_id", spec.deployment_id}};
  if (command_name == "Install") {
    if (auto installed = handlers_.install->execute(spec); !installed) {
      return std::unexpected(installed.error());
    }
    logging::info("Install completed", done_fields);
    return std::vector<std::string>{};
  }
  if (command_name == "DownloadBundle") {
    if (auto downloaded = handlers_.download->execute(spec); !downloaded) {
      return std::unexpected(downloaded.error());
    }
    logging::info("DownloadBundle completed", done_fields);
    return std::vector<std::string>{};
  }
  if (handlers_.hook->handles(command_name)) {
    return handlers_.hook->execute(command_name, spec);
  }
  return std::unexpected(CommandError(fmt::format("Unsupported command type: {}", command_name)));
}

bool CommandDispatcher::is_noop(std::string_view command_name, const DeploymentSpec& spec) const {
  return handlers_.hook->is_noop(command_name, spec);
}

}  // namespace velmora::host_command
