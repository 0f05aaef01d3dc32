// The update command against the object-store stand-in, which serves the install script a test
// gives it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host_command/commands/update_agent_command.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace velmora::host_command::test {

namespace fs = std::filesystem;
using velmora::testing::FakeServer;
using velmora::testing::TempDir;

// The region is shared by the server's arguments, the credentials and the command. The bucket name
// below spells it out as well, so the two must change together.
inline constexpr const char* kRegion = "us-east-1";
inline constexpr const char* kTemporaryDirectoryVariables[] = {"TMPDIR", "TMP"};

class UpdateAgentCommandTest : public ::testing::Test {
 protected:
  // The system's temporary directory is TMPDIR on Linux and TMP on Windows.
  void SetUp() override {
    // Made before any test body runs: temp_empty() throws if the directory does not exist.
    fs::create_directories(dir_ / "tmp");
    for (const char* name : kTemporaryDirectoryVariables) {
      const char* old = std::getenv(name);
      // The old value is copied before setenv, which may invalidate the pointer getenv gave. An
      // unset variable is kept as nullopt, distinct from one set to an empty string, so that
      // TearDown unsets it again.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, (dir_ / "tmp").string().c_str(), 1);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Serves `script` as the install script of the region's release bucket.
  UpdateAgentCommand command_serving(std::string_view script) {
    fs::path file = dir_.write("served/install", script);
    // Held by the fixture because the returned command still needs the endpoint after this
    // function ends. A second call replaces the server, and a command from the first call then
    // points at one that is gone.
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

  // The fixture does not create the log directory.
  fs::path log_path() const { return dir_ / "log" / "velmora-agent-updater-log.txt"; }
  std::string log_text() const { return velmora::testing::read_file(log_path()); }
  bool temp_empty() const { return fs::is_empty(dir_ / "tmp"); }

  // Declared first and so destroyed last: the served script stays on disk until the server has
  // been destroyed.
  TempDir dir_;
  std::unique_ptr<FakeServer> server_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velmora::host_command::test
