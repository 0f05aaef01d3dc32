/*
 * Checks how a lifecycle event is prepared and run, from picking the deployment directory to the
 * environment handed to its scripts. The executor tests build small deployments on disk, call
 * LifecycleEventExecutor::create and go on to execute only when creation succeeded, because an
 * unusable AppSpec is reported by create itself. The helpers for directory choice, environment and
 * path handling are called directly, without an executor. Expected messages are compared in full,
 * so a change of wording in the library shows up here.
 */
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
#include "system/home_dir.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using deployment_specification::BluvoRevision;
using deployment_specification::DeploymentSpec;
using deployment_specification::GitHubRevision;
using deployment_specification::LocalRevision;
using test::make_deployment;
using test::make_spec;
using velmora::testing::TempDir;
using Kind = LifecycleEventType::Kind;

TEST(SelectDeploymentDir, FollowsTheEventTableForOrdinaryAndBlueGreenRollbacks) {
  TempDir dir;
  const fs::path unpacked = dir / "unpacked";
  // The deployment-archive subdirectory is the one thing that sets this directory apart from
  // `empty`, and it decides whether the current deployment is usable as the source of scripts.
  fs::create_directories(unpacked / "deployment-archive");
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  // Neither this path nor `recent` is created on disk, so the choice between them cannot depend on
  // their existence.
  const fs::path last = dir / "last";
  const fs::path recent = dir / "recent";

  struct Case {
    Kind event;
    bool rollback;
    // What is chosen when the current directory has no unpacked archive but both earlier
    // deployments are known.
    fs::path expected_without_archive;
  };
  // For blue/green, the two block-traffic events use the last successful deployment normally and
  // the most recent one in a rollback. ApplicationStop uses the last successful one both times,
  // and the allow-traffic events use it only in a rollback. The install, start and validate rows
  // stay with the current directory.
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
    // A rollback is recognised by the creator's name alone; the event carries no such flag.
    const std::string creator = c.rollback ? "velmoraRollback" : "user";
    const auto pick = [&](const fs::path& current, const std::optional<fs::path>& l,
                          const std::optional<fs::path>& r, DeploymentType type) {
      return select_deployment_dir(event, creator, type, current, l, r);
    };
    EXPECT_EQ(pick(empty, last, recent, DeploymentType::BlueGreen), c.expected_without_archive)
        << event.text() << " rollback=" << c.rollback;
    // An unpacked archive in the current directory wins for every row, even when older deployments
    // are on offer.
    EXPECT_EQ(pick(unpacked, last, recent, DeploymentType::BlueGreen), unpacked) << event.text();
    // With no earlier deployment to fall back on, the current directory is returned although it
    // holds no archive.
    EXPECT_EQ(pick(empty, std::nullopt, std::nullopt, DeploymentType::BlueGreen), empty)
        << event.text();
    // An in-place rollback follows the ordinary rules.
    const Case* ordinary = &c;
    // Finds the non-rollback row of the same event. For BeforeBlockTraffic with rollback set, an
    // in-place deployment must therefore give `last`, not `recent`.
    for (const Case& o : cases) {
      if (o.event == c.event && !o.rollback)
        ordinary = &o;
    }
    // AfterInstall, ApplicationStart and ValidateService have a rollback row only, so the search
    // leaves `ordinary` on that row and there is nothing to compare.
    if (!ordinary->rollback) {
      EXPECT_EQ(pick(empty, last, recent, DeploymentType::InPlace),
                ordinary->expected_without_archive)
          << event.text();
    }
  }
  // A custom event has no place in the table and stays with the current directory, even in a
  // blue/green rollback.
  EXPECT_EQ(select_deployment_dir(LifecycleEventType::custom("Warm"), "velmoraRollback",
                                  DeploymentType::BlueGreen, empty, last, recent),
            empty);
}

TEST(LifecycleEventExecutor, AppSpecProblemsAreUnknownErrorsAtCreation) {
  TempDir dir;
  DeploymentSpec spec = make_spec();
  spec.appspec_filename = "custom.yml";
  fs::create_directories(dir / "none/deployment-archive");
  // A directory bearing the AppSpec's name must count as not found, not as a read error.
  fs::create_directories(dir / "directory/deployment-archive/custom.yml");
  dir.write("blank/deployment-archive/custom.yml", "  \n\t\n");
  // This file and the next use the default name while the spec asks for custom.yml, so their
  // errors also show that appspec.yml is tried when the custom name is absent.
  dir.write("invalid/deployment-archive/appspec.yml", "version: 0.0\nos: plan9\n");
  // The byte E9 is a complete letter in Latin-1, but in UTF-8 it opens a longer sequence that the
  // newline cuts short. It sits in a comment, so the whole file is checked, not just its values.
  dir.write("latin1/deployment-archive/appspec.yml", "version: 0.0\nos: linux\n# caf\xE9\n");
  struct Case {
    std::string name;
    std::string message;
  };
  using application_specification::ParseError;
  const fs::path none_archive = dir / "none" / "deployment-archive";
  const fs::path directory_archive = dir / "directory" / "deployment-archive";
  for (const Case& c : {
           Case{"none", application_specification::app_spec_not_found_message(
                            "custom.yml", none_archive, none_archive / "custom.yml")},
           Case{"directory",
                application_specification::app_spec_not_found_message(
                    "custom.yml", directory_archive, directory_archive / "custom.yml")},
           Case{"blank", ParseError::empty_file().text()},
           Case{"invalid", ParseError::unsupported_os("plan9").text()},
           Case{"latin1", ParseError::io("stream did not contain valid UTF-8").text()},
       }) {
    auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::BeforeInstall), spec,
                                                   dir / c.name, std::nullopt, std::nullopt);
    ASSERT_FALSE(executor.has_value()) << c.name;
    // No script has been reached at this point, so the script name and the log are both empty.
    EXPECT_EQ(executor.error(), ScriptError(ErrorCode::UnknownError, "", {}, c.message)) << c.name;
  }
}

TEST(LifecycleEventExecutor, EventWithoutScriptsOpensNoLog) {
  TempDir dir;
  const fs::path current =
      make_deployment(dir, "d", "  BeforeInstall:\n    - location: a.sh\n  AfterInstall: []\n");
  logging::CaptureLogs logs;
  // AfterInstall is listed with an empty sequence and ValidateService is not listed at all; both
  // must behave alike.
  for (Kind kind : {Kind::AfterInstall, Kind::ValidateService}) {
    auto executor = LifecycleEventExecutor::create(LifecycleEventType(kind), make_spec(), current,
                                                   std::nullopt, std::nullopt);
    ASSERT_TRUE(executor.has_value());
    // Having nothing to run is a success with no log lines, not an error.
    EXPECT_THAT(executor->execute(), ::testing::Optional(::testing::IsEmpty()));
  }
  EXPECT_FALSE(fs::exists(current / "logs"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(LifecycleEventExecutor, AppSpecValuesCannotForgeLinesInMessages) {
  TempDir dir;
  // The AppSpec receives a backslash and an n inside YAML double quotes, which the YAML parser
  // turns into a real newline in the location.
  const fs::path current = make_deployment(
      dir, "d", "  ValidateService:\n    - location: \"missing\\nERROR forged.sh\"\n");
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(Kind::ValidateService),
                                                 make_spec(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  auto result = executor->execute();
  ASSERT_FALSE(result.has_value());
  // The path is quoted with its escapes, a Windows separator included.
  std::string escaped;
  for (char c : (current / "deployment-archive" / "missing").string()) {
    escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  // The raw literal holds a backslash followed by n, so the message must show the newline as an
  // escape and stay on one line.
  EXPECT_EQ(result.error().message(),
            "Script does not exist at specified location: \"" + escaped + R"(\nERROR forged.sh")");
}

TEST(DeploymentEnvironment, CarriesTheDeploymentAndItsRevision) {
  TempDir dir;
  const LifecycleEventType event(Kind::AfterInstall);
  DeploymentSpec spec = make_spec();
  Environment env = deployment_environment(event, spec, dir.path());
  // The comparison covers the whole map: the fixture's revision has neither version nor ETag, so
  // no empty variables may appear for them.
  EXPECT_EQ(env, (Environment{{"LIFECYCLE_EVENT", "AfterInstall"},
                              {"DEPLOYMENT_ID", "d-1"},
                              {"APPLICATION_NAME", "shop"},
                              {"DEPLOYMENT_GROUP_NAME", "web"},
                              {"DEPLOYMENT_GROUP_ID", "g-1"},
                              {"BUNDLE_BUCKET", "bucket"},
                              {"BUNDLE_KEY", "key.tgz"}}));

  // A file with nothing but whitespace counts as no ETag, and the variable is left out instead of
  // being set empty.
  dir.write(".bundle-etag", "   \n");
  EXPECT_FALSE(deployment_environment(event, spec, dir.path()).contains("BUNDLE_ETAG"));
  dir.write(".bundle-etag", " \"abc\"\n");
  // Surrounding whitespace is trimmed, but the quotes belong to the ETag and stay.
  EXPECT_EQ(deployment_environment(event, spec, dir.path())["BUNDLE_ETAG"], "\"abc\"");
  spec.revision = BluvoRevision{"b", "k", "zip", "v7", "e1"};
  env = deployment_environment(event, spec, dir.path());
  // The file still holds "abc" here, so this shows that an ETag given in the revision takes
  // precedence over it.
  EXPECT_EQ(env["BUNDLE_ETAG"], "e1");
  EXPECT_EQ(env["BUNDLE_VERSION"], "v7");

  spec.revision = GitHubRevision{"acct", "repo", "c0ffee", std::nullopt, std::nullopt, true};
  env = deployment_environment(event, spec, dir.path());
  EXPECT_EQ(env["BUNDLE_COMMIT"], "c0ffee");
  EXPECT_FALSE(env.contains("BUNDLE_BUCKET"));
  spec.revision = LocalRevision{"/tmp/b.tar", "tar"};
  // Five variables remain: the event, the deployment id, the application name, and the group's
  // name and id. The ETag file is still present but adds nothing for a local revision.
  EXPECT_EQ(deployment_environment(LifecycleEventType::custom("Warm"), spec, dir.path()).size(),
            5u);
}

TEST(NormalizeLexically, ResolvesDotsAndHome) {
  struct Case {
    fs::path in;
    fs::path out;
  };
  // Three dots climb two levels and four dots climb three: /a/b/c/.../d drops c and b, giving
  // /a/d. Climbing stops at the root of an absolute path, while a relative one keeps the surplus
  // as a leading `..`.
  for (const Case& c : {
           Case{"/a/b/../c/./d", "/a/c/d"},
           Case{"/a/b/c/.../d", "/a/d"},
           Case{"/a/b/c/..../d", "/d"},
           Case{"/../../x", "/x"},
           Case{"a/../../b", "../b"},
       }) {
    EXPECT_EQ(normalize_lexically(c.in), c.out) << c.in;
  }
  const std::optional<fs::path> home = system::home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(normalize_lexically("~/x/../y"), *home / "y");
  EXPECT_TRUE(is_within("/arch/a/../b.sh", "/arch"));
  // From /arch, three dots climb to the root, so the path becomes /b.sh.
  EXPECT_FALSE(is_within("/arch/.../b.sh", "/arch/x"));
  // Containment goes by whole path components; a plain string prefix test would accept this one.
  EXPECT_FALSE(is_within("/archive2/b.sh", "/archive"));
}

}  // namespace
}  // namespace velmora::lifecycle_event
