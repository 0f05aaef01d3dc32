// A hook command over deployment directories below a temporary root.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host_command/commands/hook_command.h"
#include "lifecycle_event/script_fixture.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace velmora::host_command::test {

namespace fs = std::filesystem;
using deployment_specification::BluvoRevision;
using velmora::testing::TempDir;

inline DeploymentSpec make_spec(std::string deployment_id) {
  DeploymentSpec spec;
  spec.deployment_id = std::move(deployment_id);
  spec.deployment_group_id = "g-1";
  spec.deployment_group_name = "web";
  spec.application_name = "shop";
  spec.revision = BluvoRevision{"bucket", "key.tgz", "tgz", std::nullopt, std::nullopt};
  return spec;
}

class HookCommandTest : public ::testing::Test {
 protected:
  HookCommandTest()
      : archives_(
            std::make_shared<DeploymentArchives>(dir_ / "root", dir_ / "root/instructions", 5)) {}

  // Unpacks a revision with this AppSpec hooks section for the deployment; returns the archive
  // directory relative to `dir_`, with a trailing slash.
  std::string unpack_appspec(std::string_view deployment_id, std::string_view hooks) {
    const std::string archive = "root/g-1/" + std::string(deployment_id) + "/deployment-archive/";
    dir_.write(archive + "appspec.yml", "version: 0.0\nos: linux\nhooks:\n" + std::string(hooks));
    return archive;
  }

  // Unpacks a revision with this AppSpec hooks section and these shell scripts.
  void unpack(std::string_view deployment_id, std::string_view hooks,
              const std::vector<std::pair<std::string, std::string>>& scripts) {
    const std::string archive = unpack_appspec(deployment_id, hooks);
    for (const auto& [name, body] : scripts) {
      lifecycle_event::test::write_script(dir_, archive + name, body);
    }
  }

  logging::LogConfig log_config() const {
    logging::LogConfig config;
    config.log_dir = dir_ / "log";
    config.root_dir = dir_ / "root";
    return config;
  }

  fs::path deployment_log_path() const {
    return dir_ / "root/deployment-logs/velmora-agent-deployments.log";
  }

  TempDir dir_;
  std::shared_ptr<DeploymentArchives> archives_;
};

}  // namespace velmora::host_command::test
