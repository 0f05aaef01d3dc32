// Hook commands on Windows, with batch scripts as hooks.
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

// Three events are mapped and the second fails, so the test covers an event that passes, one that
// fails and one that must not be reached.
TEST_F(HookCommandTest, BatchScriptsRunAndTheFirstFailureEndsTheCommand) {
  const std::string archive = unpack_appspec("d-1",
                                             "  BeforeInstall:\n    - location: a.cmd\n"
                                             "  AfterInstall:\n    - location: scripts\\fail.cmd\n"
                                             "  ApplicationStart:\n    - location: never.cmd\n");
  dir_.write(archive + "a.cmd", "@echo off\r\necho %LIFECYCLE_EVENT% %DEPLOYMENT_ID%\r\n");
  // exit /b ends the batch file with 4 as its exit code, which the expected message repeats. The
  // location's single backslash must also survive from the AppSpec into that message.
  dir_.write(archive + "scripts/fail.cmd", "@echo off\r\necho failing\r\nexit /b 4\r\n");
  // %~dp0 expands to the script's own directory with a trailing backslash, so the marker would
  // land in the archive directory.
  dir_.write(archive + "never.cmd", "@echo ran> \"%~dp0ran\"\r\n");
  HookCommand hooks(archives_, {{"Combo", {"BeforeInstall", "AfterInstall", "ApplicationStart"}}});
  hooks.with_deployment_log_config(log_config());

  auto result = hooks.execute("Combo", make_spec("d-1"));
  ASSERT_FALSE(result.has_value());
  const lifecycle_event::ScriptError* error = result.error().script_error();
  ASSERT_NE(error, nullptr);
  const std::string message =
      "Script at specified location: scripts\\fail.cmd failed with exit code 4";
  EXPECT_EQ(error->error_code(), ErrorCode::ScriptFailed);
  EXPECT_EQ(error->message(), message);
  // The error's log covers the failing event alone; the BeforeInstall lines are absent from it.
  EXPECT_THAT(unstamped(error->log()),
              ElementsAre("LifecycleEvent - AfterInstall", "Script - scripts\\fail.cmd",
                          "[stdout]failing"));
  EXPECT_FALSE(fs::exists(dir_ / archive / "ran"));

  const std::string copied = read_file(deployment_log_path());
  // The earlier event's output is found in the deployment log instead, followed by a failure line
  // that names command and event.
  EXPECT_THAT(copied, HasSubstr(" [stdout]BeforeInstall d-1\n"));
  EXPECT_THAT(copied, HasSubstr("] Combo/AfterInstall failed: " + message + "\n"));
}

}  // namespace
}  // namespace velmora::host_command
