#include "host_command/commands/hook_command.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle_event/script_fixture.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using deployment_specification::BluvoRevision;
using lifecycle_event::ErrorCode;
using lifecycle_event::test::unstamped;
using lifecycle_event::test::write_script;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::read_file;
using velmora::testing::TempDir;

DeploymentSpec make_spec(std::string deployment_id) {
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

  // Unpacks a revision with this AppSpec hooks section and these scripts for the deployment.
  void unpack(std::string_view deployment_id, std::string_view hooks,
              std::vector<std::pair<std::string, std::string>> scripts) {
    const std::string archive = "root/g-1/" + std::string(deployment_id) + "/deployment-archive/";
    dir_.write(archive + "appspec.yml", "version: 0.0\nos: linux\nhooks:\n" + std::string(hooks));
    for (const auto& [name, body] : scripts) {
      write_script(dir_, archive + name, body);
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

TEST_F(HookCommandTest, NoopFollowsTheHookMappingOnly) {
  HookCommand hooks(archives_, {{"AfterInstall", {"AfterInstall"}}, {"Nothing", {}}});
  logging::CaptureLogs logs;
  EXPECT_TRUE(hooks.is_noop("Missing", make_spec("d-1")));
  EXPECT_TRUE(hooks.is_noop("Nothing", make_spec("d-1")));
  EXPECT_FALSE(hooks.is_noop("AfterInstall", make_spec("d-1")));
  EXPECT_THAT(logs.lines(),
              ElementsAre(" INFO Command Missing is not in hook mapping; treating as noop.",
                          " INFO Command Nothing has no lifecycle events mapped; treating as noop.",
                          " INFO Command AfterInstall has 1 lifecycle event(s) mapped; non-noop."));
  EXPECT_TRUE(hooks.handles("Nothing"));
  EXPECT_FALSE(hooks.handles("Missing"));
  EXPECT_EQ(hooks.mapping_keys(), (std::vector<std::string>{"AfterInstall", "Nothing"}));
}

TEST_F(HookCommandTest, UnmappedCommandSucceedsSilently) {
  HookCommand hooks(archives_, {});
  hooks.with_deployment_log_config(log_config());
  logging::CaptureLogs logs;
  auto lines = hooks.execute("BeforeInstall", make_spec("d-1"));
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(fs::exists(deployment_log_path()));
}

TEST_F(HookCommandTest, FirstFailingEventEndsTheCommand) {
  unpack("d-1",
         "  BeforeInstall:\n    - location: scripts/prepare.sh\n"
         "  AfterInstall:\n    - location: scripts/never.sh\n",
         {{"scripts/prepare.sh",
           "i=0\nwhile [ $i -lt 100 ]; do echo line $i; i=$((i+1)); done\n"
           "exit 4\n"},
          {"scripts/never.sh", "touch \"${0%/*}/ran\"\n"}});
  HookCommand hooks(archives_, {{"Combo", {"BeforeInstall", "AfterInstall"}}});
  hooks.with_deployment_log_config(log_config());

  auto result = hooks.execute("Combo", make_spec("d-1"));
  ASSERT_FALSE(result.has_value());
  const lifecycle_event::ScriptError* error = result.error().script_error();
  ASSERT_NE(error, nullptr);
  const std::string message =
      "Script at specified location: scripts/prepare.sh failed with exit code 4";
  EXPECT_EQ(error->error_code(), ErrorCode::ScriptFailed);
  EXPECT_EQ(error->message(), message);
  const auto json = error->to_json();
  EXPECT_EQ(json["error_code"], 4);
  EXPECT_EQ(json["script_name"], "scripts/prepare.sh");
  EXPECT_EQ(json["message"], message);
  const std::string log = json["log"];
  EXPECT_LE(log.size(), 2048u);
  EXPECT_TRUE(log.ends_with(" [stdout]line 99\n")) << log;
  EXPECT_FALSE(fs::exists(dir_ / "root/g-1/d-1/deployment-archive/scripts/ran"));

  // Deployment log lines are "[YYYY-MM-DD HH:MM:SS.mmm] text".
  std::istringstream in(read_file(deployment_log_path()));
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    texts.push_back(line.substr(line.find("] ") + 2));
  }
  EXPECT_THAT(texts, ElementsAre("LifecycleEvent - BeforeInstall",
                                 "Combo/BeforeInstall failed: " + message));
}

TEST_F(HookCommandTest, SuccessfulEventsCollectTheirLinesAndCopyThemToTheDeploymentLog) {
  unpack("d-1", "  BeforeInstall:\n    - location: a.sh\n  AfterInstall:\n    - location: b.sh\n",
         {{"a.sh", "echo $LIFECYCLE_EVENT $DEPLOYMENT_ID\n"}, {"b.sh", "echo $LIFECYCLE_EVENT\n"}});
  HookCommand hooks(archives_, {{"Both", {"BeforeInstall", "AfterInstall"}}});
  hooks.with_deployment_log_config(log_config());
  logging::CaptureLogs logs;
  auto result = hooks.execute("Both", make_spec("d-1"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_THAT(
      unstamped(*result),
      ElementsAre("LifecycleEvent - BeforeInstall", "Script - a.sh", "[stdout]BeforeInstall d-1",
                  "LifecycleEvent - AfterInstall", "Script - b.sh", "[stdout]AfterInstall"));
  EXPECT_TRUE(logs.contains(
      R"(INFO Executing hook command command_name=Both events=["BeforeInstall", "AfterInstall"] deployment_id=d-1)"))
      << ::testing::PrintToString(logs.lines());
  const std::string copied = read_file(deployment_log_path());
  EXPECT_THAT(copied, HasSubstr(" [stdout]BeforeInstall d-1\n["));
  EXPECT_THAT(copied, ::testing::EndsWith(" [stdout]AfterInstall\n"));
}

TEST_F(HookCommandTest, ApplicationStopUsesTheLastSuccessfulDeployment) {
  unpack("d-0", "  ApplicationStop:\n    - location: stop.sh\n", {{"stop.sh", "echo old\n"}});
  fs::create_directories(archives_->instructions_dir());
  ASSERT_TRUE(archives_->update_last_successful("g-1", dir_ / "root/g-1/d-0").has_value());
  HookCommand hooks(archives_, {{"ApplicationStop", {"ApplicationStop"}}});
  hooks.with_restrict_log_permissions(true);
  auto result = hooks.execute("ApplicationStop", make_spec("d-1"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_THAT(unstamped(*result), ::testing::Contains("[stdout]old"));
  EXPECT_TRUE(fs::exists(dir_ / "root/g-1/d-1/logs/scripts.log"));
}

TEST_F(HookCommandTest, UnreadableAppSpecFailsBeforeAnyScript) {
  dir_.write("root/g-1/d-1/deployment-archive/readme.txt", "no appspec here");
  HookCommand hooks(archives_, {{"Custom", {"WarmCaches"}}});
  auto result = hooks.execute("Custom", make_spec("d-1"));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().script_error(), nullptr);
  EXPECT_EQ(result.error().script_error()->error_code(), ErrorCode::UnknownError);
  EXPECT_EQ(result.error().script_error()->script_name(), "");
}

}  // namespace
}  // namespace velmora::host_command
