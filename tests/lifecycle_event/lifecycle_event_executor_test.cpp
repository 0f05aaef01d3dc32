#include "lifecycle_event/lifecycle_event_executor.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application_specification/app_spec.h"
#include "application_specification/parse_error.h"
#include "lifecycle_event/deployment_selector.h"
#include "lifecycle_event/script_fixture.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using deployment_specification::BluvoRevision;
using deployment_specification::DeploymentSpec;
using deployment_specification::GitHubRevision;
using deployment_specification::LocalRevision;
using test::unstamped;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::TempDir;
using Kind = LifecycleEventType::Kind;

DeploymentSpec make_spec() {
  DeploymentSpec spec;
  spec.deployment_id = "d-1";
  spec.deployment_group_id = "g-1";
  spec.deployment_group_name = "web";
  spec.application_name = "shop";
  spec.revision = BluvoRevision{"bucket", "key.tgz", "tgz", std::nullopt, std::nullopt};
  return spec;
}

// A deployment directory holding an unpacked revision with this AppSpec and these scripts.
fs::path make_deployment(const TempDir& dir, std::string_view name, std::string_view hooks,
                         std::vector<std::pair<std::string, std::string>> scripts = {}) {
  dir.write(std::string(name) + "/deployment-archive/appspec.yml",
            "version: 0.0\nos: linux\nhooks:\n" + std::string(hooks));
  for (const auto& [relative, body] : scripts) {
    test::write_script(dir, std::string(name) + "/deployment-archive/" + relative, body);
  }
  return dir / name;
}

TEST(SelectDeploymentDir, FollowsTheEventTableForOrdinaryAndBlueGreenRollbacks) {
  TempDir dir;
  const fs::path unpacked = dir / "unpacked";
  fs::create_directories(unpacked / "deployment-archive");
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  const fs::path last = dir / "last";
  const fs::path recent = dir / "recent";

  struct Case {
    Kind event;
    bool rollback;
    fs::path expected_without_archive;
  };
  const std::vector<Case> cases = {
      {Kind::BeforeBlockTraffic, false, last}, {Kind::BeforeBlockTraffic, true, recent},
      {Kind::AfterBlockTraffic, false, last},  {Kind::AfterBlockTraffic, true, recent},
      {Kind::ApplicationStop, false, last},    {Kind::ApplicationStop, true, last},
      {Kind::BeforeInstall, false, empty},     {Kind::BeforeInstall, true, empty},
      {Kind::AfterInstall, true, empty},       {Kind::ApplicationStart, true, empty},
      {Kind::ValidateService, true, empty},    {Kind::BeforeAllowTraffic, false, empty},
      {Kind::BeforeAllowTraffic, true, last},  {Kind::AfterAllowTraffic, false, empty},
      {Kind::AfterAllowTraffic, true, last},
  };
  for (const Case& c : cases) {
    const LifecycleEventType event(c.event);
    const std::string creator = c.rollback ? "velmoraRollback" : "user";
    const auto pick = [&](const fs::path& current, const std::optional<fs::path>& l,
                          const std::optional<fs::path>& r, DeploymentType type) {
      return select_deployment_dir(event, creator, type, current, l, r);
    };
    EXPECT_EQ(pick(empty, last, recent, DeploymentType::BlueGreen), c.expected_without_archive)
        << event.text() << " rollback=" << c.rollback;
    EXPECT_EQ(pick(unpacked, last, recent, DeploymentType::BlueGreen), unpacked) << event.text();
    EXPECT_EQ(pick(empty, std::nullopt, std::nullopt, DeploymentType::BlueGreen), empty)
        << event.text();
    // An in-place rollback follows the ordinary rules.
    const Case* ordinary = &c;
    for (const Case& o : cases) {
      if (o.event == c.event && !o.rollback)
        ordinary = &o;
    }
    if (!ordinary->rollback) {
      EXPECT_EQ(pick(empty, last, recent, DeploymentType::InPlace),
                ordinary->expected_without_archive)
          << event.text();
    }
  }
  EXPECT_EQ(select_deployment_dir(LifecycleEventType::custom("Warm"), "velmoraRollback",
                                  DeploymentType::BlueGreen, empty, last, recent),
            empty);
}

TEST(LifecycleEventExecutor, ApplicationStopRunsTheLastSuccessfulRevision) {
  TempDir dir;
  const fs::path last =
      make_deployment(dir, "g-1/d-0", "  ApplicationStop:\n    - location: stop.sh\n",
                      {{"stop.sh", "echo stopping $LIFECYCLE_EVENT\n"}});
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

  auto none = LifecycleEventExecutor::create(LifecycleEventType(Kind::ApplicationStop), make_spec(),
                                             current, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->archive_dir().has_value());
  EXPECT_THAT(none->execute(), ::testing::Optional(::testing::IsEmpty()));
}

TEST(LifecycleEventExecutor, AppSpecProblemsAreUnknownErrorsAtCreation) {
  TempDir dir;
  DeploymentSpec spec = make_spec();
  spec.appspec_filename = "custom.yml";
  fs::create_directories(dir / "none/deployment-archive");
  fs::create_directories(dir / "directory/deployment-archive/custom.yml");
  dir.write("blank/deployment-archive/custom.yml", "  \n\t\n");
  dir.write("invalid/deployment-archive/appspec.yml", "version: 0.0\nos: plan9\n");
  dir.write("latin1/deployment-archive/appspec.yml", "version: 0.0\nos: linux\n# caf\xE9\n");
  fs::create_directories(dir / "endless/deployment-archive");
  fs::create_symlink("/dev/zero", dir / "endless/deployment-archive/appspec.yml");
  struct Case {
    std::string name;
    std::string message;
  };
  using application_specification::ParseError;
  const fs::path none_archive = dir / "none/deployment-archive";
  const fs::path directory_archive = dir / "directory/deployment-archive";
  const fs::path endless_archive = dir / "endless/deployment-archive";
  for (const Case& c : {
           Case{"none", application_specification::app_spec_not_found_message(
                            "custom.yml", none_archive, none_archive / "custom.yml")},
           Case{"directory",
                application_specification::app_spec_not_found_message(
                    "custom.yml", directory_archive, directory_archive / "custom.yml")},
           Case{"blank", ParseError::empty_file().text()},
           Case{"invalid", ParseError::unsupported_os("plan9").text()},
           Case{"latin1", ParseError::io("stream did not contain valid UTF-8").text()},
           // A device is no AppSpec: nothing is read from it.
           Case{"endless", application_specification::app_spec_not_found_message(
                               "custom.yml", endless_archive, endless_archive / "appspec.yml")},
       }) {
    auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::BeforeInstall), spec,
                                                   dir / c.name, std::nullopt, std::nullopt);
    ASSERT_FALSE(executor.has_value()) << c.name;
    EXPECT_EQ(executor.error(), ScriptError(ErrorCode::UnknownError, "", {}, c.message)) << c.name;
  }
}

TEST(LifecycleEventExecutor, EventWithoutScriptsOpensNoLog) {
  TempDir dir;
  const fs::path current =
      make_deployment(dir, "d", "  BeforeInstall:\n    - location: a.sh\n  AfterInstall: []\n");
  logging::CaptureLogs logs;
  for (Kind kind : {Kind::AfterInstall, Kind::ValidateService}) {
    auto executor = LifecycleEventExecutor::create(LifecycleEventType(kind), make_spec(), current,
                                                   std::nullopt, std::nullopt);
    ASSERT_TRUE(executor.has_value());
    EXPECT_THAT(executor->execute(), ::testing::Optional(::testing::IsEmpty()));
  }
  EXPECT_FALSE(fs::exists(current / "logs"));
  EXPECT_TRUE(logs.lines().empty());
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
  EXPECT_THAT(
      unstamped(result.error().log()),
      ElementsAre("LifecycleEvent - AfterInstall", "Script - /fail.sh", "[stdout]about to fail"));
  EXPECT_FALSE(fs::exists(current / "deployment-archive/ran"));
}

TEST(LifecycleEventExecutor, OutcomeMessagesNameTheRunasUserOnlyForExitCodes) {
  TempDir dir;
  // The agent's own user: no switch needed, whoever runs the test.
  const std::string self = current_user_name();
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
    executor->with_termination_waits(
        {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    auto result = executor->execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error_code(), c.code) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(LifecycleEventExecutor, ScriptPathsMustExistAndMayBeKeptInsideTheArchive) {
  TempDir dir;
  test::write_script(dir, "d/outside.sh", "exit 0\n");
  const fs::path current = make_deployment(dir, "d",
                                           "  BeforeInstall:\n    - location: ../outside.sh\n"
                                           "  AfterInstall:\n    - location: dangling.sh\n"
                                           "  ApplicationStart:\n    - location: \\\\ok.sh\n",
                                           {{"ok.sh", "exit 0\n"}});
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
    auto executor = LifecycleEventExecutor::create(LifecycleEventType(c.event), make_spec(),
                                                   current, std::nullopt, std::nullopt);
    ASSERT_TRUE(executor.has_value());
    executor->with_reject_path_traversal(c.reject);
    auto result = executor->execute();
    if (!c.message) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error_code(), ErrorCode::ScriptMissing);
    EXPECT_EQ(result.error().message(), *c.message);
  }
}

TEST(LifecycleEventExecutor, LogThatCannotBeOpenedFallsBackToMemory) {
  TempDir dir;
  const fs::path current = make_deployment(dir, "d", "  BeforeInstall:\n    - location: a.sh\n",
                                           {{"a.sh", "echo hi\n"}});
  dir.write("d/logs", "a file where the log directory belongs");
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::BeforeInstall),
                                                 make_spec(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  auto lines = executor->execute();
  ASSERT_TRUE(lines.has_value());
  EXPECT_THAT(unstamped(*lines), Contains("[stdout]hi"));
}

TEST(LifecycleEventExecutor, RunasScriptWithoutExecuteBitsRunsAsThatUser) {
  if (current_user_name() != "root") {
    GTEST_SKIP() << "needs root";
  }
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path current = make_deployment(
      dir, "d", "  ApplicationStart:\n    - location: scripts/whoami.sh\n      runas: nobody\n");
  // Unpacked from an archive made where execute bits do not exist.
  dir.write("d/deployment-archive/scripts/whoami.sh", "#!/bin/sh\nid -u\n");
  fs::permissions(dir / "d/deployment-archive/scripts/whoami.sh", fs::perms(0644));
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::ApplicationStart),
                                                 make_spec(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  auto lines = executor->execute();
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  EXPECT_THAT(unstamped(*lines), Contains("[stdout]65534"));
  EXPECT_THAT(velmora::testing::read_file(current / "logs/scripts.log"),
              HasSubstr("[stdout]65534\n"));
}

TEST(LifecycleEventExecutor, AppSpecValuesCannotForgeLinesInMessages) {
  TempDir dir;
  const fs::path current = make_deployment(
      dir, "d",
      "  ApplicationStart:\n    - location: a.sh\n      runas: \"deploy\\nERROR forged\"\n"
      "  ValidateService:\n    - location: \"missing\\nERROR forged.sh\"\n",
      {{"a.sh", "exit 0\n"}});
  struct Case {
    Kind event;
    std::string message;
  };
  for (
      const Case& c : {
          Case{
              Kind::ApplicationStart,
              R"(Script at specified location: a.sh failed with error runas user "deploy\nERROR forged" does not exist)"},
          Case{Kind::ValidateService, R"(Script does not exist at specified location: ")" +
                                          (current / "deployment-archive").string() +
                                          R"(/missing\nERROR forged.sh")"},
      }) {
    auto executor = LifecycleEventExecutor::create(LifecycleEventType(c.event), make_spec(),
                                                   current, std::nullopt, std::nullopt);
    ASSERT_TRUE(executor.has_value());
    auto result = executor->execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(DeploymentEnvironment, CarriesTheDeploymentAndItsRevision) {
  TempDir dir;
  const LifecycleEventType event(Kind::AfterInstall);
  DeploymentSpec spec = make_spec();
  Environment env = deployment_environment(event, spec, dir.path());
  EXPECT_EQ(env, (Environment{{"LIFECYCLE_EVENT", "AfterInstall"},
                              {"DEPLOYMENT_ID", "d-1"},
                              {"APPLICATION_NAME", "shop"},
                              {"DEPLOYMENT_GROUP_NAME", "web"},
                              {"DEPLOYMENT_GROUP_ID", "g-1"},
                              {"BUNDLE_BUCKET", "bucket"},
                              {"BUNDLE_KEY", "key.tgz"}}));

  dir.write(".bundle-etag", "   \n");
  EXPECT_FALSE(deployment_environment(event, spec, dir.path()).contains("BUNDLE_ETAG"));
  dir.write(".bundle-etag", " \"abc\"\n");
  EXPECT_EQ(deployment_environment(event, spec, dir.path())["BUNDLE_ETAG"], "\"abc\"");
  spec.revision = BluvoRevision{"b", "k", "zip", "v7", "e1"};
  env = deployment_environment(event, spec, dir.path());
  EXPECT_EQ(env["BUNDLE_ETAG"], "e1");
  EXPECT_EQ(env["BUNDLE_VERSION"], "v7");

  spec.revision = GitHubRevision{"acct", "repo", "c0ffee", std::nullopt, std::nullopt, true};
  env = deployment_environment(event, spec, dir.path());
  EXPECT_EQ(env["BUNDLE_COMMIT"], "c0ffee");
  EXPECT_FALSE(env.contains("BUNDLE_BUCKET"));
  spec.revision = LocalRevision{"/tmp/b.tar", "tar"};
  EXPECT_EQ(deployment_environment(LifecycleEventType::custom("Warm"), spec, dir.path()).size(),
            5u);
}

TEST(NormalizeLexically, ResolvesDotsAndHome) {
  struct Case {
    fs::path in;
    fs::path out;
  };
  for (const Case& c : {
           Case{"/a/b/../c/./d", "/a/c/d"},
           Case{"/a/b/c/.../d", "/a/d"},
           Case{"/a/b/c/..../d", "/d"},
           Case{"/../../x", "/x"},
           Case{"a/../../b", "../b"},
       }) {
    EXPECT_EQ(normalize_lexically(c.in), c.out) << c.in;
  }
  ::setenv("HOME", "/home/agent", 1);
  EXPECT_EQ(normalize_lexically("~/x/../y"), fs::path("/home/agent/y"));
  EXPECT_TRUE(is_within("/arch/a/../b.sh", "/arch"));
  EXPECT_FALSE(is_within("/arch/.../b.sh", "/arch/x"));
  EXPECT_FALSE(is_within("/archive2/b.sh", "/archive"));
}

}  // namespace
}  // namespace velmora::lifecycle_event
