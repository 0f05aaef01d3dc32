/*
 * Checks how a hook command decides whether there is work to do and how it ends when no script
 * runs. The mapping from command name to lifecycle events drives the outcome: a missing name or an
 * empty list means no work. A mapped event leads on to the AppSpec of the unpacked revision, whose
 * absence is an error.
 */
#include "host_command/commands/hook_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_command/hook_command_fixture.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using lifecycle_event::ErrorCode;
using test::HookCommandTest;
using test::make_spec;
using ::testing::ElementsAre;

// No revision is unpacked for d-1, so the answers come from the mapping and not from an AppSpec.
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
  // "Nothing" is handled although it is a noop: handles() asks for the key, is_noop() also for
  // events behind it.
  EXPECT_TRUE(hooks.handles("Nothing"));
  EXPECT_FALSE(hooks.handles("Missing"));
  EXPECT_EQ(hooks.mapping_keys(), (std::vector<std::string>{"AfterInstall", "Nothing"}));
}

// A deployment log is configured, yet neither it nor a log line may appear for an unmapped name.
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

TEST_F(HookCommandTest, UnreadableAppSpecFailsBeforeAnyScript) {
  // Writing another file creates the archive directory, so what is missing is the AppSpec and not
  // the directory.
  dir_.write("root/g-1/d-1/deployment-archive/readme.txt", "no appspec here");
  HookCommand hooks(archives_, {{"Custom", {"WarmCaches"}}});
  auto result = hooks.execute("Custom", make_spec("d-1"));
  ASSERT_FALSE(result.has_value());
  const lifecycle_event::ScriptError* error = result.error().script_error();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error_code(), ErrorCode::UnknownError);
  // The failure belongs to no script, hence the empty name.
  EXPECT_EQ(error->script_name(), "");
}

}  // namespace
}  // namespace velmora::host_command
