// Lifecycle events on Windows, with batch scripts as hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle_event/lifecycle_event_executor.h"
#include "lifecycle_event/script_fixture.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using test::make_deployment;
using test::make_spec;
using test::unstamped;
using ::testing::ElementsAre;
using velmora::testing::TempDir;
using Kind = LifecycleEventType::Kind;

// Writes a batch script into the unpacked revision of deployment `name`.
void write_batch(const TempDir& dir, std::string_view name, std::string_view relative,
                 std::string_view body) {
  // Without `@echo off` the command interpreter would print each command to stdout, and those
  // lines would end up in the script log that the tests compare.
  dir.write(std::string(name) + "/deployment-archive/" + std::string(relative),
            "@echo off\r\n" + std::string(body));
}

// Takes the script from an earlier deployment while the log goes to the current one.
TEST(LifecycleEventExecutorWin32, ApplicationStopRunsTheLastSuccessfulRevision) {
  TempDir dir;
  const fs::path last =
      make_deployment(dir, "g-1/d-0", "  ApplicationStop:\n    - location: stop.cmd\n");
  write_batch(dir, "g-1/d-0", "stop.cmd", "echo stopping %LIFECYCLE_EVENT%\r\n");
  const fs::path current = dir / "g-1/d-1";
  // The current deployment exists but has no deployment-archive, which makes ApplicationStop fall
  // back to `last`.
  fs::create_directories(current);
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::ApplicationStop),
                                                 make_spec(), current, last, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  auto lines = executor->execute();
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  EXPECT_THAT(unstamped(*lines),
              ElementsAre("LifecycleEvent - ApplicationStop", "Script - stop.cmd",
                          "[stdout]stopping ApplicationStop"));
  // The log belongs to the deployment being run, even though stop.cmd came from g-1/d-0.
  EXPECT_TRUE(fs::exists(current / "logs/scripts.log"));
}

TEST(LifecycleEventExecutorWin32, FirstFailingScriptEndsTheEvent) {
  TempDir dir;
  const fs::path current = make_deployment(
      dir, "d", "  AfterInstall:\n    - location: /fail.cmd\n    - location: never.cmd\n");
  write_batch(dir, "d", "fail.cmd", "echo about to fail\r\nexit /b 2\r\n");
  // `%~dp0` expands to the script's own folder with a trailing backslash, so the marker would land
  // in deployment-archive whatever the working directory is.
  write_batch(dir, "d", "never.cmd", "echo ran> \"%~dp0ran\"\r\n");
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::AfterInstall),
                                                 make_spec(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  auto result = executor->execute();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), ErrorCode::ScriptFailed);
  // The location is quoted as written in the AppSpec, leading slash included, although it is
  // looked up inside the archive.
  EXPECT_EQ(result.error().message(),
            "Script at specified location: /fail.cmd failed with exit code 2");
  // The error carries the log gathered up to the failure, and never.cmd has no header line in it.
  EXPECT_THAT(
      unstamped(result.error().log()),
      ElementsAre("LifecycleEvent - AfterInstall", "Script - /fail.cmd", "[stdout]about to fail"));
  EXPECT_FALSE(fs::exists(current / "deployment-archive/ran"));
}

TEST(LifecycleEventExecutorWin32, RunasIsIgnoredButStillNamedInTheExitCodeMessage) {
  TempDir dir;
  const fs::path current = make_deployment(
      dir, "d", "  ApplicationStart:\n    - location: exit.cmd\n      runas: deploy\n");
  // `/b` ends the batch script with this code, which is what the message below must repeat.
  write_batch(dir, "d", "exit.cmd", "exit /b 3\r\n");
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::ApplicationStart),
                                                 make_spec(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  // Capturing starts after creation, so the line checked at the end must come from the run itself.
  logging::CaptureLogs logs;
  auto result = executor->execute();
  ASSERT_FALSE(result.has_value());
  // The script ran as the agent's user, yet the message still names the configured one.
  EXPECT_EQ(result.error().message(),
            "Script at specified location: exit.cmd run as user deploy failed with exit code 3");
  EXPECT_TRUE(logs.contains("runas/sudo not supported on Windows; ignoring"));
}

TEST(LifecycleEventExecutorWin32, ScriptPathsMayBeKeptInsideTheArchive) {
  TempDir dir;
  // Placed beside deployment-archive, so `../outside.cmd` leaves the archive by exactly one level.
  dir.write("d/outside.cmd", "@exit /b 0\r\n");
  // The C++ literal yields two backslashes before ok.cmd, and an unquoted YAML value keeps both.
  // Windows would read such a start as a network path, but it has to resolve inside the archive.
  const fs::path current = make_deployment(dir, "d",
                                           "  BeforeInstall:\n    - location: ../outside.cmd\n"
                                           "  ApplicationStart:\n    - location: \\\\ok.cmd\n");
  write_batch(dir, "d", "ok.cmd", "exit /b 0\r\n");
  struct Case {
    Kind event;
    bool reject;
    std::optional<std::string> message;
  };
  // The first two cases run the same event and differ only in the switch: the outside script runs
  // with the check off and is refused with it on. The third shows that the check lets a script
  // inside the archive through.
  for (const Case& c : {
           Case{Kind::BeforeInstall, false, std::nullopt},
           Case{Kind::BeforeInstall, true,
                "Script at specified location: ../outside.cmd resolves outside the deployment "
                "archive"},
           Case{Kind::ApplicationStart, true, std::nullopt},
       }) {
    test::expect_path_check(current, c.event, c.reject, c.message);
  }
}

}  // namespace
}  // namespace velmora::lifecycle_event
