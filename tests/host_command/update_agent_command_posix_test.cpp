// The update command runs the downloaded install script with /bin/sh.
#include <regex>

#include <gtest/gtest.h>

#include "host_command/update_agent_fixture.h"
#include "logging/log.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using test::UpdateAgentCommandTest;

// The region reaches the script through its environment and the package type "auto" as its first
// argument.
TEST_F(UpdateAgentCommandTest, RunsTheScriptWithRegionAndPackageType) {
  UpdateAgentCommand command = command_serving("echo \"region=$ULVAX_REGION arg=$1\"\n");
  logging::CaptureLogs logs;
  auto lines = command.execute();
  ASSERT_TRUE(lines) << lines.error().message();
  // The result is one fixed line; what the script printed goes to the updater log.
  EXPECT_EQ(*lines, std::vector<std::string>{"Update installed successfully"});
  EXPECT_TRUE(temp_empty());
  std::string log = log_text();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] /bin/sh \S+/install exit=0\n)")))
      << log;
  // One newline follows each stream's text. The echo ends with its own, which makes the blank line
  // after stdout, and an empty stderr leaves just the added one.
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
  // The message drops the newline that echo puts after "boom".
  EXPECT_EQ(lines.error().message(), "Agent install script failed (exit 3): boom");
  EXPECT_NE(log_text().find(" exit=3\n"), std::string::npos);
  EXPECT_TRUE(logs.contains("Agent install script failed"));
  EXPECT_TRUE(temp_empty());
}

// Octal 377 is the byte 0xFF, which cannot occur in UTF-8. It becomes U+FFFD, encoded as EF BF BD,
// with the neighbours a and b kept.
TEST_F(UpdateAgentCommandTest, InvalidOutputBytesBecomeReplacementCharacters) {
  UpdateAgentCommand command = command_serving("printf 'a\\377b'\n");
  ASSERT_TRUE(command.execute());
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xBD
  // escape.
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
  // The first and last positions differ only if the word occurs at least twice, so the second run
  // did not replace the first record.
  EXPECT_NE(log.find("once"), log.rfind("once"));
}

TEST_F(UpdateAgentCommandTest, SymlinkedUpdaterLogIsRefusedButTheScriptStillRuns) {
  // The marker goes one level above the script's own directory, which puts it directly in tmp.
  UpdateAgentCommand command = command_serving("echo ran > \"$(dirname \"$0\")/../ran\"\n");
  fs::path target = dir_.write("elsewhere.txt", "");
  fs::create_directories(log_path().parent_path());
  fs::create_symlink(target, log_path());
  logging::CaptureLogs logs;
  // A log that cannot be written produces a warning in the captured logs but does not fail the
  // update.
  ASSERT_TRUE(command.execute());
  // The link's target is still empty, so nothing was written through it.
  EXPECT_EQ(velmora::testing::read_file(target), "");
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "ran"));
  EXPECT_TRUE(logs.contains("Failed to write updater log"));
  EXPECT_TRUE(logs.contains("updater log is a symlink; refusing to open"));
}

}  // namespace
}  // namespace velmora::host_command
