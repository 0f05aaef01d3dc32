/*
 * Compares the command line's description of itself with what the parser does, so that the
 * documentation cannot drift from the behaviour. One test matches the described defaults of
 * deploy-local with the parsed ones, the other fixes the order and visibility of the commands.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "main/cli.h"

namespace velmora::main {
namespace {

// The manual page and completion show these defaults; they must be what parsing fills in.
TEST(DescribeCli, DeployLocalDefaultsAreTheParsedOnes) {
  const CliInfo info = describe_cli();
  // The fixed count also keeps the index below in range; adding a command means revisiting both.
  ASSERT_EQ(info.commands.size(), 12u);
  const CommandInfo& deploy = info.commands[5];
  ASSERT_EQ(deploy.name, "deploy-local");
  const auto parsed = parse_cli({"velmora-agent", "deploy-local"});
  ASSERT_TRUE(parsed.has_value());
  const DeployLocal& d = parsed->deploy_local;
  const std::map<std::string, std::string> expected = {
      {"--bundle-location", d.location},
      {"--type", d.bundle_type},
      {"--file-exists-behavior", d.file_exists_behavior},
      {"--deployment-group", d.deployment_group},
      {"--deployment-group-name", d.deployment_group_name},
      {"--appspec-filename", d.appspec_filename},
      {"--output", d.output},
  };
  std::map<std::string, std::string> described;
  // The last name of an option is its key, here the long form. Options without a default are left
  // out, and comparing whole maps catches a missing default as well as an extra one.
  for (const OptionInfo& option : deploy.options) {
    if (!option.default_value.empty())
      described[option.names.back()] = option.default_value;
  }
  EXPECT_EQ(described, expected);
}

TEST(DescribeCli, CommandsInHelpOrderWithTheInternalOnesHidden) {
  const CliInfo info = describe_cli();
  std::string visible;
  std::string hidden;
  for (const CommandInfo& c : info.commands)
    (c.hidden ? hidden : visible) += c.name + " ";
  EXPECT_EQ(visible,
            "start stop restart status update deploy-local validate rollback install-service "
            "uninstall-service ");
  EXPECT_EQ(hidden, "worker run-as-service ");
  // Index 4 is update, the fifth name in the visible list.
  EXPECT_NE(info.commands[4].help.find("UpdateDeploymentAgent"), std::string::npos);
}

}  // namespace
}  // namespace velmora::main
