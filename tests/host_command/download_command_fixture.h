// A download command over deployment directories below a temporary root, with a manual clock.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config/agent_config.h"
#include "host_command/commands/download_bundle_command.h"
#include "host_command/deployment_archives.h"
#include "support/temp_dir.h"
#include "system/clock.h"

namespace velmora::host_command::test {

namespace fs = std::filesystem;
using deployment_specification::LocalRevision;
using deployment_specification::RevisionSource;
using velmora::testing::TempDir;

// Gives each test its own temporary root. The archives and config_ must name the same root
// directory, so both are set from tmp_ / "root" in the constructor. tmp_ is declared first and is
// therefore destroyed last, after the members whose paths lie inside it.
class DownloadCommandTest : public ::testing::Test {
 protected:
  DownloadCommandTest() {
    config_ = config::AgentConfig::defaults();
    config_.root_dir = tmp_ / "root";
    archives_ = std::make_shared<DeploymentArchives>(tmp_ / "root",
                                                     tmp_ / "root" / "deployment-instructions", 5);
  }
  // The group is fixed to "dg-1", the same one dir() looks up, so dir(id) is the directory created
  // here for that id.
  DeploymentSpec spec(std::string id, deployment_specification::RevisionLocation revision,
                      RevisionSource source) {
    DeploymentSpec s;
    s.deployment_id = std::move(id);
    s.deployment_group_id = "dg-1";
    s.revision = std::move(revision);
    s.revision_source = source;
    fs::create_directories(archives_->deployment_root_dir("dg-1", s.deployment_id));
    return s;
  }
  // Wraps a file on disk as a local revision; type defaults to "tar", so another bundle format has
  // to be named by the caller.
  DeploymentSpec local_file(std::string id, const fs::path& file, std::string type = "tar") {
    return spec(std::move(id), LocalRevision{file.string(), std::move(type)},
                RevisionSource::LocalFile);
  }
  // config_ is copied at this call, so a test must change it before asking for the command. The
  // archives are shared instead.
  DownloadCommand command(std::shared_ptr<const ulvax_clients::BluvoClient> client = nullptr) {
    return DownloadCommand(std::move(client), archives_,
                           std::make_shared<const config::AgentConfig>(config_), clock_);
  }
  fs::path dir(const std::string& id) const { return archives_->deployment_root_dir("dg-1", id); }

  TempDir tmp_;
  config::AgentConfig config_;
  std::shared_ptr<DeploymentArchives> archives_;
  system::ManualClock clock_;
};

}  // namespace velmora::host_command::test
