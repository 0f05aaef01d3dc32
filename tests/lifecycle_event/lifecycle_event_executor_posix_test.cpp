// Lifecycle events whose hooks are shell scripts, and what only POSIX hosts have: run-as users,
// execute bits, devices and symbolic links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application_specification/app_spec.h"
#include "lifecycle_event/lifecycle_event_executor.h"
#include "lifecycle_event/script_fixture.h"
#include "support/temp_dir.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using test::make_deployment;
using test::make_spec;
using test::unstamped;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::TempDir;
using Kind = LifecycleEventType::Kind;

// ApplicationStop takes its scripts from the last successful deployment, passed as the fourth
// argument to create, while the log still goes under the current one.
TEST(LifecycleEventExecutor, ApplicationStopRunsTheLastSuccessfulRevision) {
  TempDir dir;
  const fs::path last =
      make_deployment(dir, "g-1/d-0", "  ApplicationStop:\n    - location: stop.sh\n",
                      {{"stop.sh", "echo stopping $LIFECYCLE_EVENT\n"}});
  // Only an empty directory stands in for the current deployment. It has no archive and no app
  // spec, so stop.sh can be found only through last.
  const fs::path current = dir / "g-1/d-1";
  fs::create_directories(current);
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::ApplicationStop),
                                                 make_spec(), current, last, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  EXPECT_EQ(executor->archive_dir(), last / "deployment-archive");
  auto lines = executor->execute();
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  EXPECT_THAT(unstamped(*lines), ElementsAre("LifecycleEvent - ApplicationStop", "Script - stop.sh",
                                             "[stdout]stopping ApplicationStop"));
  EXPECT_TRUE(fs::exists(current / "logs/scripts.log"))
      << "the log belongs to the current deployment";

  // With no earlier deployment there is nothing to stop. This counts as success: create yields an
  // executor without an archive directory, and execute returns an empty list of lines, not an
  // error.
  auto none = LifecycleEventExecutor::create(LifecycleEventType(Kind::ApplicationStop), make_spec(),
                                             current, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->archive_dir().has_value());
  EXPECT_THAT(none->execute(), ::testing::Optional(::testing::IsEmpty()));
}

TEST(LifecycleEventExecutor, FirstFailingScriptEndsTheEvent) {
  TempDir dir;
  const fs::path current = make_deployment(
      dir, "d", "  AfterInstall:\n    - location: /fail.sh\n    - location: never.sh\n",
      {{"fail.sh", "echo about to fail\nexit 2\n"}, {"never.sh", "touch \"${0%/*}/ran\"\n"}});
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::AfterInstall),
                                                 make_spec(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  auto result = executor->execute();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), ErrorCode::ScriptFailed);
  EXPECT_EQ(result.error().script_name(), "/fail.sh");
  EXPECT_EQ(result.error().message(),
            "Script at specified location: /fail.sh failed with exit code 2");
  // The error carries the log up to the failure. ElementsAre matches the whole list, so a "Script
  // - never.sh" line would fail the test as well.
  EXPECT_THAT(
      unstamped(result.error().log()),
      ElementsAre("LifecycleEvent - AfterInstall", "Script - /fail.sh", "[stdout]about to fail"));
  EXPECT_FALSE(fs::exists(current / "deployment-archive/ran"));
}

// One deployment serves four events, each ending in a different way. exit.sh and hang.sh both have
// a runas, but only the exit code message names the user; the timeout message leaves it out.
TEST(LifecycleEventExecutor, OutcomeMessagesNameTheRunasUserOnlyForExitCodes) {
  TempDir dir;
  // The agent's own user: no switch needed, whoever runs the test.
  const std::string self = current_user_name();
  // The shell running leak.sh exits at once, but its background sleep inherits stdout and holds it
  // open past the one second timeout. That is reported as OutputsLeftOpen, whereas hang.sh, which
  // itself is still running after a second, gives ScriptTimedOut.
  const fs::path current = make_deployment(
      dir, "d",
      "  ApplicationStart:\n    - location: exit.sh\n      runas: " + self +
          "\n"
          "  ValidateService:\n    - location: hang.sh\n      runas: " +
          self +
          "\n      timeout: 1\n"
          "  AfterInstall:\n    - location: leak.sh\n      timeout: 1\n"
          "  BeforeInstall:\n    - location: dir.sh\n",
      {{"exit.sh", "exit 3\n"}, {"hang.sh", "sleep 30\n"}, {"leak.sh", "sleep 30 &\n"}});
  // A directory bearing the script's name exists but cannot be executed, not even by root. The
  // outcome is still ScriptFailed, with the system's error text in place of an exit code.
  fs::create_directories(current / "deployment-archive/dir.sh");
  struct Case {
    Kind event;
    ErrorCode code;
    std::string message;
  };
  for (const Case& c : {
           Case{Kind::ApplicationStart, ErrorCode::ScriptFailed,
                "Script at specified location: exit.sh run as user " + self +
                    " failed with exit code 3"},
           Case{Kind::ValidateService, ErrorCode::ScriptTimedOut,
                "Script at specified location: hang.sh failed to complete in 1 seconds"},
           Case{Kind::AfterInstall, ErrorCode::OutputsLeftOpen,
                "Script at specified location: leak.sh failed to close STDOUT"},
           Case{Kind::BeforeInstall, ErrorCode::ScriptFailed,
                "Script at specified location: dir.sh failed with error Permission denied"},
       }) {
    auto executor = LifecycleEventExecutor::create(LifecycleEventType(c.event), make_spec(),
                                                   current, std::nullopt, std::nullopt);
    ASSERT_TRUE(executor.has_value());
    // These waits are set before execute and kept to 300 ms each, so that the rows whose sleep
    // lasts 30 seconds finish quickly.
    executor->with_termination_waits(
        {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    auto result = executor->execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error_code(), c.code) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Each row pairs an event with the reject flag, which decides whether a script outside the archive
// is refused. A row without a message expects the path to be accepted.
TEST(LifecycleEventExecutor, ScriptPathsMustExistAndMayBeKeptInsideTheArchive) {
  TempDir dir;
  test::write_script(dir, "d/outside.sh", "exit 0\n");
  // The location ../outside.sh leads from d/deployment-archive to d/outside.sh, which exists, so
  // the first two rows differ only in the flag. The C++ literal puts two backslashes before ok.sh,
  // and an unquoted YAML value keeps both; the last row expects them not to count as leaving the
  // archive.
  const fs::path current = make_deployment(dir, "d",
                                           "  BeforeInstall:\n    - location: ../outside.sh\n"
                                           "  AfterInstall:\n    - location: dangling.sh\n"
                                           "  ApplicationStart:\n    - location: \\\\ok.sh\n",
                                           {{"ok.sh", "exit 0\n"}});
  // The link itself exists but its target does not, and that target would also lie outside the
  // archive. The expected message shows that a missing script is reported as such even when reject
  // is set.
  fs::create_symlink(dir / "nowhere", current / "deployment-archive/dangling.sh");
  struct Case {
    Kind event;
    bool reject;
    std::optional<std::string> message;
  };
  const std::string archive = (current / "deployment-archive").string();
  for (const Case& c : {
           Case{Kind::BeforeInstall, false, std::nullopt},
           Case{Kind::BeforeInstall, true,
                "Script at specified location: ../outside.sh resolves outside the deployment "
                "archive"},
           Case{Kind::AfterInstall, true,
                "Script does not exist at specified location: " + archive + "/dangling.sh"},
           Case{Kind::ApplicationStart, true, std::nullopt},
       }) {
    test::expect_path_check(current, c.event, c.reject, c.message);
  }
}

TEST(LifecycleEventExecutor, LogThatCannotBeOpenedFallsBackToMemory) {
  TempDir dir;
  const fs::path current = make_deployment(dir, "d", "  BeforeInstall:\n    - location: a.sh\n",
                                           {{"a.sh", "echo hi\n"}});
  // A regular file named logs keeps the directory of that name from being created, so
  // logs/scripts.log cannot be opened. The event must still succeed and return the script's
  // output.
  dir.write("d/logs", "a file where the log directory belongs");
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::BeforeInstall),
                                                 make_spec(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  auto lines = executor->execute();
  ASSERT_TRUE(lines.has_value());
  EXPECT_THAT(unstamped(*lines), Contains("[stdout]hi"));
}

TEST(LifecycleEventExecutor, RunasScriptWithoutExecuteBitsRunsAsThatUser) {
  // Switching to another user takes root's privileges.
  if (current_user_name() != "root") {
    GTEST_SKIP() << "needs root";
  }
  TempDir dir;
  // The user nobody needs search permission on the temporary directory to reach the script inside
  // it.
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path current = make_deployment(
      dir, "d", "  ApplicationStart:\n    - location: scripts/whoami.sh\n      runas: nobody\n");
  // Unpacked from an archive made where execute bits do not exist.
  dir.write("d/deployment-archive/scripts/whoami.sh", "#!/bin/sh\nid -u\n");
  // Mode 0644 lets nobody read the script, but executing it directly would be refused until an
  // execute bit is set.
  fs::permissions(dir / "d/deployment-archive/scripts/whoami.sh", fs::perms(0644));
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::ApplicationStart),
                                                 make_spec(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  auto lines = executor->execute();
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  // id -u prints the numeric user id, and 65534 is the usual one for nobody on Linux. Root would
  // print 0.
  EXPECT_THAT(unstamped(*lines), Contains("[stdout]65534"));
  EXPECT_THAT(velmora::testing::read_file(current / "logs/scripts.log"),
              HasSubstr("[stdout]65534\n"));
}

TEST(LifecycleEventExecutor, ADeviceIsNoAppSpec) {
  TempDir dir;
  deployment_specification::DeploymentSpec spec = make_spec();
  // custom.yml is never created, so the search goes on to appspec.yml, and the expected message
  // names both.
  spec.appspec_filename = "custom.yml";
  const fs::path archive = dir / "endless/deployment-archive";
  fs::create_directories(archive);
  // /dev/zero can be opened and never reaches an end, so reading it as a whole file would not
  // finish. It has to be turned down before it is read.
  fs::create_symlink("/dev/zero", archive / "appspec.yml");
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::BeforeInstall), spec,
                                                 dir / "endless", std::nullopt, std::nullopt);
  ASSERT_FALSE(executor.has_value());
  // The script name and log are empty because the failure comes from create, before any script has
  // started.
  EXPECT_EQ(executor.error(), ScriptError(ErrorCode::UnknownError, "", {},
                                          application_specification::app_spec_not_found_message(
                                              "custom.yml", archive, archive / "appspec.yml")));
}

TEST(LifecycleEventExecutor, RunasValuesCannotForgeLinesInMessages) {
  TempDir dir;
  // The C++ literal leaves \n inside a double-quoted YAML value, where YAML turns it into a real
  // line break. The user name therefore spans two lines by the time it is looked up.
  const fs::path current = make_deployment(
      dir, "d",
      "  ApplicationStart:\n    - location: a.sh\n      runas: \"deploy\\nERROR forged\"\n",
      {{"a.sh", "exit 0\n"}});
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::ApplicationStart),
                                                 make_spec(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  auto result = executor->execute();
  ASSERT_FALSE(result.has_value());
  // In the raw string \n is a backslash and a letter, so the message must show the line break
  // escaped and stay on one line. The unknown user surfaces in execute, not in create.
  EXPECT_EQ(
      result.error().message(),
      R"(Script at specified location: a.sh failed with error runas user "deploy\nERROR forged" does not exist)");
}

}  // namespace
}  // namespace velmora::lifecycle_event
