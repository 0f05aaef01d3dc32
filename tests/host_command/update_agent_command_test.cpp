/*
 * Covers updates that end before an install script can run. In one the download fails, in the
 * other there is no client to download with. Both must come back as errors, and the failed
 * download must also leave neither a temporary file nor an updater log.
 */
#include "host_command/commands/update_agent_command.h"

#include <gtest/gtest.h>

#include "host_command/commands/install_script_process.h"
#include "host_command/update_agent_fixture.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using test::UpdateAgentCommandTest;
using velmora::testing::TempDir;

TEST_F(UpdateAgentCommandTest, DownloadFailureIsTheErrorAndLeavesNoTemporaryFile) {
  // Called for its side effect: it sets up server_, whose address the second client uses below.
  // The command it returns is not needed.
  command_serving("exit 0\n");
  // The stand-in serves only the us-east-1 bucket; a client of another region asks it for the
  // eu-west-1 bucket.
  ulvax_clients::Credentials credentials{
      "eu-west-1", "qrn:test", {ulvax_clients::CredentialMode::IamUser{"AKIDTEST", "SECRETTEST"}}};
  ulvax_clients::BluvoClientConfig config;
  config.endpoint_override = server_->url();
  auto client = ulvax_clients::BluvoClient::create(credentials, config);
  ASSERT_TRUE(client);
  UpdateAgentCommand missing("eu-west-1", std::move(*client), log_path());
  auto lines = missing.execute();
  EXPECT_FALSE(lines);
  EXPECT_TRUE(temp_empty());
  // The log records script runs, so a failed download does not create it.
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST(UpdateAgentCommand, FailsAtOnceWithoutAClient) {
  TempDir dir;
  UpdateAgentCommand command("eu-west-1", nullptr, dir / "log" / "updater.txt");
  logging::CaptureLogs logs;
  auto lines = command.execute();
  ASSERT_FALSE(lines);
  // Windows refuses the update before anything else.
  EXPECT_EQ(lines.error().message(),
            self_update_refusal().value_or("Bluvo client not configured for agent update"));
  // Receipt is logged before the command gives up, so even a refused update leaves a trace.
  EXPECT_TRUE(logs.contains("UpdateDeploymentAgent command received"));
  EXPECT_EQ(UpdateAgentCommand::bucket_name("eu-west-1"), "ulvax-velmora-eu-west-1");
}

}  // namespace
}  // namespace velmora::host_command
