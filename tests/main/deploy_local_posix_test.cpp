#include <unistd.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "main/deploy_local.h"
#include "support/temp_dir.h"

namespace velmora::main {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A directory bundle whose one hook writes a line: enough to make the hook command open its
// script log below the deployment's directory.
class DeployLocalRun : public ::testing::Test {
 protected:
  DeployLocalRun() {
    dir.write("revision/appspec.yml",
              "version: 0.0\nos: linux\nhooks:\n  BeforeInstall:\n    - location: hook.sh\n");
    fs::permissions(dir.write("revision/hook.sh", "#!/bin/sh\necho hook ran\n"), fs::perms(0755));
    config.program_name = "velmora-agent";
    config.root_dir = dir / "root";
    config.log_dir = dir / "log";
    config.pid_dir = dir / "state";
    options.location = (dir / "revision").string();
    options.events = std::vector<std::string>{"BeforeInstall"};
  }

  int run() {
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_deploy_local(config, options, std::nullopt, {out, err});
    EXPECT_EQ(err.str(), "");
    output = out.str();
    return status;
  }

  TempDir dir;
  config::AgentConfig config;
  DeployLocal options;
  std::string output;
};

TEST_F(DeployLocalRun, DeploysUnderTheProcessIdentifierWithTheAgentDirectoryPolicy) {
  // Only the agent directory policy is on: the script log must follow it, as in the daemon.
  config.hardening.restrict_agent_dir_permissions = true;
  config.hardening.restrict_log_dir_permissions = false;
  ASSERT_EQ(run(), 0) << output;
  const std::string id = fmt::format("local-{}", ::getpid());
  EXPECT_NE(output.find("  Deployment ID: " + id + "\n"), std::string::npos) << output;
  const fs::path logs = dir / "root" / "default-local-deployment-group" / id / "logs";
  EXPECT_NE(testing::read_file(logs / "scripts.log").find("hook ran"), std::string::npos);
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace velmora::main
