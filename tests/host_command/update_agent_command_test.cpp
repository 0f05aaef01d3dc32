// The update command against the object-store stand-in, with scripts written by each test.
#include "host_command/commands/update_agent_command.h"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using velmora::testing::FakeServer;
using velmora::testing::TempDir;

constexpr const char* kRegion = "us-east-1";

class UpdateAgentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (dir_ / "tmp").string().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Serves `script` as the install script of the region's release bucket.
  UpdateAgentCommand command_serving(std::string_view script) {
    fs::path file = dir_.write("served/install", script);
    server_ = std::make_unique<FakeServer>(
        "object_store.py",
        std::vector<std::string>{"--key", "AKIDTEST:SECRETTEST", "--region", kRegion, "--object",
                                 "ulvax-velmora-us-east-1", "latestv2/install", file.string()});
    ulvax_clients::Credentials credentials{
        kRegion, "qrn:test", {ulvax_clients::CredentialMode::IamUser{"AKIDTEST", "SECRETTEST"}}};
    ulvax_clients::BluvoClientConfig config;
    config.endpoint_override = server_->url();
    auto client = ulvax_clients::BluvoClient::create(credentials, config);
    EXPECT_TRUE(client);
    return UpdateAgentCommand(kRegion, std::move(*client), log_path());
  }

  fs::path log_path() const { return dir_ / "log" / "velmora-agent-updater-log.txt"; }
  std::string log_text() const { return velmora::testing::read_file(log_path()); }
  bool temp_empty() const { return fs::is_empty(dir_ / "tmp"); }

  TempDir dir_;
  std::unique_ptr<FakeServer> server_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(UpdateAgentCommandTest, RunsTheScriptWithRegionAndPackageType) {
  UpdateAgentCommand command = command_serving("echo \"region=$ULVAX_REGION arg=$1\"\n");
  logging::CaptureLogs logs;
  auto lines = command.execute();
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, std::vector<std::string>{"Update installed successfully"});
  EXPECT_TRUE(temp_empty());
  std::string log = log_text();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] /bin/sh \S+/install exit=0\n)")))
      << log;
  EXPECT_NE(log.find("--- stdout ---\nregion=us-east-1 arg=auto\n\n--- stderr ---\n\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(logs.contains("UpdateDeploymentAgent command received"));
  EXPECT_TRUE(logs.contains("Downloaded agent install script"));
  EXPECT_TRUE(logs.contains("Agent install script completed"));
}

TEST_F(UpdateAgentCommandTest, FailingScriptReportsExitCodeAndStandardError) {
  UpdateAgentCommand command = command_serving("echo boom >&2\nexit 3\n");
  logging::CaptureLogs logs;
  auto lines = command.execute();
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message(), "Agent install script failed (exit 3): boom");
  EXPECT_NE(log_text().find(" exit=3\n"), std::string::npos);
  EXPECT_TRUE(logs.contains("Agent install script failed"));
  EXPECT_TRUE(temp_empty());
}

TEST_F(UpdateAgentCommandTest, InvalidOutputBytesBecomeReplacementCharacters) {
  UpdateAgentCommand command = command_serving("printf 'a\\377b'\n");
  ASSERT_TRUE(command.execute());
  EXPECT_NE(log_text().find("--- stdout ---\na\xEF\xBF\xBD"
                            "b\n"),
            std::string::npos)
      << log_text();
}

TEST_F(UpdateAgentCommandTest, RecordsAppendAcrossRuns) {
  UpdateAgentCommand command = command_serving("echo once\n");
  ASSERT_TRUE(command.execute());
  ASSERT_TRUE(command.execute());
  std::string log = log_text();
  EXPECT_NE(log.find("once"), log.rfind("once"));
}

TEST_F(UpdateAgentCommandTest, SymlinkedUpdaterLogIsRefusedButTheScriptStillRuns) {
  UpdateAgentCommand command = command_serving("echo ran > \"$(dirname \"$0\")/../ran\"\n");
  fs::path target = dir_.write("elsewhere.txt", "");
  fs::create_directories(log_path().parent_path());
  fs::create_symlink(target, log_path());
  logging::CaptureLogs logs;
  ASSERT_TRUE(command.execute());
  EXPECT_EQ(velmora::testing::read_file(target), "");
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "ran"));
  EXPECT_TRUE(logs.contains("Failed to write updater log"));
  EXPECT_TRUE(logs.contains("updater log is a symlink; refusing to open"));
}

TEST_F(UpdateAgentCommandTest, DownloadFailureIsTheErrorAndLeavesNoTemporaryFile) {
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
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST(UpdateAgentCommand, FailsAtOnceWithoutAClient) {
  TempDir dir;
  UpdateAgentCommand command("eu-west-1", nullptr, dir / "log" / "updater.txt");
  logging::CaptureLogs logs;
  auto lines = command.execute();
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message(), "Bluvo client not configured for agent update");
  EXPECT_TRUE(logs.contains("UpdateDeploymentAgent command received"));
  EXPECT_EQ(UpdateAgentCommand::bucket_name("eu-west-1"), "ulvax-velmora-eu-west-1");
}

}  // namespace
}  // namespace velmora::host_command
