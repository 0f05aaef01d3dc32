// Hook commands whose hooks are shell scripts.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_command/hook_command_fixture.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using lifecycle_event::ErrorCode;
using lifecycle_event::test::unstamped;
using test::HookCommandTest;
using test::make_spec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::read_file;

// The command maps to two events and the first one's script exits with 4. The failure has to end
// the command there, and the same message has to appear in the error, its JSON form and the
// deployment log.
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
  // The JSON form carries the numeric code of ScriptFailed, which is 4. The script's exit status
  // is also 4 here, so this check alone does not tell the two apart.
  const auto json = error->to_json();
  EXPECT_EQ(json["error_code"], 4);
  EXPECT_EQ(json["script_name"], "scripts/prepare.sh");
  EXPECT_EQ(json["message"], message);
  // Without their stamps the hundred lines already take 1590 bytes: ten of 15 and ninety of 16.
  // The log may hold at most 2048 with stamps included, and it must still end with the last line,
  // so a cut has to drop the oldest output.
  const std::string log = json["log"];
  EXPECT_LE(log.size(), 2048u);
  EXPECT_TRUE(log.ends_with(" [stdout]line 99\n")) << log;
  EXPECT_FALSE(fs::exists(dir_ / "root/g-1/d-1/deployment-archive/scripts/ran"));

  // Deployment log lines are "[YYYY-MM-DD HH:MM:SS.mmm] text".
  std::istringstream in(read_file(deployment_log_path()));
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    // The first "] " closes the stamp, and skipping two characters leaves the text. A later
    // "[stdout]" cannot be mistaken for it, because no stamp precedes it unskipped.
    texts.push_back(line.substr(line.find("] ") + 2));
  }
  // The exact list also shows that the failing script's hundred output lines are not copied here;
  // the event heading and the failure are.
  EXPECT_THAT(texts, ElementsAre("LifecycleEvent - BeforeInstall",
                                 "Combo/BeforeInstall failed: " + message));
}

// Two passing events must return their lines in mapping order, each event with its heading, script
// name and output. The scripts echo their environment, which shows that LIFECYCLE_EVENT changes
// from one event to the next.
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
  // The "[" after the newline is the start of the next stamp, so lines are separated by exactly
  // one newline; the check below requires the last line to be terminated too.
  EXPECT_THAT(copied, HasSubstr(" [stdout]BeforeInstall d-1\n["));
  EXPECT_THAT(copied, ::testing::EndsWith(" [stdout]AfterInstall\n"));
}

// Only d-0 has an unpacked revision, while the command runs for d-1. The output "old" can
// therefore come only from the stop script of the recorded deployment.
TEST_F(HookCommandTest, ApplicationStopUsesTheLastSuccessfulDeployment) {
  unpack("d-0", "  ApplicationStop:\n    - location: stop.sh\n", {{"stop.sh", "echo old\n"}});
  // The record of the last success is kept in this directory, so it is created before the update.
  fs::create_directories(archives_->instructions_dir());
  ASSERT_TRUE(archives_->update_last_successful("g-1", dir_ / "root/g-1/d-0").has_value());
  HookCommand hooks(archives_, {{"ApplicationStop", {"ApplicationStop"}}});
  hooks.with_restrict_log_permissions(true);
  auto result = hooks.execute("ApplicationStop", make_spec("d-1"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_THAT(unstamped(*result), ::testing::Contains("[stdout]old"));
  // The script comes from d-0, but its log belongs to d-1, the deployment being executed.
  EXPECT_TRUE(fs::exists(dir_ / "root/g-1/d-1/logs/scripts.log"));
}

}  // namespace
}  // namespace velmora::host_command
