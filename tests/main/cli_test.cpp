/*
 * Checks the path from raw arguments to a list of deployment events. Arguments of the legacy
 * program name are first rewritten into a deploy-local call, then parse_cli turns them into a
 * command with its options, or into a result holding an exit status and text. For deploy-local,
 * the event names are checked for order and expanded into the events to run. The functions are
 * called separately here, with plain values, so no deployment is started.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include "main/deploy_local.h"

namespace velmora::main {
namespace {

std::vector<std::string> argv(std::initializer_list<const char*> rest) {
  // The parser expects the program path first, as in main, so each test passes only what comes
  // after it.
  std::vector<std::string> out = {"/usr/bin/velmora-agent"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(ParseCli, DeployLocalDefaults) {
  const auto cli = parse_cli(argv({"deploy-local"}));
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->command, Command::DeployLocal);
  EXPECT_FALSE(cli->config_file.has_value());
  const DeployLocal& d = cli->deploy_local;
  EXPECT_EQ(d.location, ".");
  EXPECT_EQ(d.bundle_type, "directory");
  EXPECT_EQ(d.file_exists_behavior, "DISALLOW");
  EXPECT_EQ(d.deployment_group, "default-local-deployment-group");
  EXPECT_EQ(d.deployment_group_name, "LocalFleet");
  EXPECT_EQ(d.appspec_filename, "appspec.yml");
  // Options without a default stay unset, which differs from being given empty, as the empty token
  // in the next test shows.
  EXPECT_FALSE(d.application_name || d.events || d.agent_configuration_file || d.github_token);
}

TEST(ParseCli, DeployLocalOptionsShortAndLong) {
  // Upper and lower case matter: -a is the application and -A the appspec file. Likewise -g and -d
  // set two different fields, the group and the group name.
  const auto cli = parse_cli(argv({"deploy-local",
                                   "-l",
                                   "/b",
                                   "-t",
                                   "zip",
                                   "-b",
                                   "OVERWRITE",
                                   "-g",
                                   "g1",
                                   "-d",
                                   "Fleet",
                                   "-a",
                                   "app",
                                   "-e",
                                   "BeforeInstall,AfterInstall",
                                   "-c",
                                   "/c.yml",
                                   "-A",
                                   "x.yml",
                                   "--github-token",
                                   ""}));
  ASSERT_TRUE(cli.has_value());
  const DeployLocal& d = cli->deploy_local;
  EXPECT_EQ(d.location, "/b");
  EXPECT_EQ(d.bundle_type, "zip");
  EXPECT_EQ(d.file_exists_behavior, "OVERWRITE");
  EXPECT_EQ(d.deployment_group, "g1");
  EXPECT_EQ(d.deployment_group_name, "Fleet");
  EXPECT_EQ(d.application_name, "app");
  // The single argument is split at its comma into separate events.
  EXPECT_EQ(d.events, (std::vector<std::string>{"BeforeInstall", "AfterInstall"}));
  EXPECT_EQ(d.agent_configuration_file, std::filesystem::path("/c.yml"));
  EXPECT_EQ(d.appspec_filename, "x.yml");
  EXPECT_EQ(d.github_token, "");  // given but empty: anonymous on purpose
}

TEST(ParseCli, ConfigFileBeforeOrAfterTheSubcommand) {
  // The option belongs to the whole program, so both positions must give the same result.
  for (const auto& args :
       {argv({"--config-file", "/a.yml", "status"}), argv({"status", "--config-file", "/a.yml"})}) {
    const auto cli = parse_cli(args);
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(cli->command, Command::Status);
    EXPECT_EQ(cli->config_file, std::filesystem::path("/a.yml"));
  }
}

TEST(ParseCli, HiddenSubcommandsAreAccepted) {
  EXPECT_EQ(parse_cli(argv({"worker"}))->command, Command::Worker);
  EXPECT_EQ(parse_cli(argv({"run-as-service"}))->command, Command::RunAsService);
}

TEST(ParseCli, HelpVersionAndErrors) {
  // Version and help also come back on the error side, since there is no command to run; status 0
  // tells them from a usage mistake, which gives 2.
  const auto version = parse_cli(argv({"-v"}));
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().status, 0);
  EXPECT_EQ(version.error().out, "velmora-agent 2.1.0-9745926189\n");
  EXPECT_EQ(parse_cli(argv({"--help"})).error().status, 0);
  // No subcommand at all counts as a usage mistake, not as a request for help.
  EXPECT_EQ(parse_cli(argv({})).error().status, 2);
  EXPECT_EQ(parse_cli(argv({"deploy-local", "--nope"})).error().status, 2);
}

TEST(LegacyLocalArgv, OnlyTheLegacyStemAnyCaseAnyExtension) {
  struct Case {
    std::string program;
    bool legacy;
  };
  // The directory and case are ignored and a single extension is dropped. That is why
  // velmora-local.tar.gz fails: removing .gz leaves velmora-local.tar, which is not the legacy
  // name.
  for (const Case& c : {Case{"velmora-local", true}, Case{"/opt/x/VELMORA-LOCAL.EXE", true},
                        Case{"Velmora-Local.bin", true}, Case{"velmora-agent", false},
                        Case{"velmora-locals", false}, Case{"velmora-local.tar.gz", false}}) {
    const LegacyArgs result = legacy_local_argv({c.program, "-t", "zip"});
    // For a legacy name the subcommand goes in right after the program and the other arguments
    // keep their order; otherwise the list is unchanged.
    const std::vector<std::string> expected =
        c.legacy ? std::vector<std::string>{c.program, "deploy-local", "-t", "zip"}
                 : std::vector<std::string>{c.program, "-t", "zip"};
    EXPECT_EQ(result.args, expected) << c.program;
    EXPECT_FALSE(result.version_line.has_value());
  }
  // The version is found even behind an unknown option, so it has to be looked for before normal
  // parsing would reject --bad.
  EXPECT_EQ(legacy_local_argv({"velmora-local", "--bad", "--version"}).version_line,
            "velmora-local 2.1.0-9745926189");
  // Under the current name, -v is left for parse_cli to answer.
  EXPECT_FALSE(legacy_local_argv({"velmora-agent", "-v"}).version_line.has_value());
}

TEST(ValidateEventOrdering, AcceptsAndRejects) {
  const std::string download_text =
      "The only events that can be specified before DownloadBundle are "
      "BeforeBlockTraffic,AfterBlockTraffic,ApplicationStop. Please fix the order of your "
      "specified events";
  const std::string install_text =
      "The only events that can be specified before Install are "
      "BeforeBlockTraffic,AfterBlockTraffic,ApplicationStop,DownloadBundle,BeforeInstall. Please "
      "fix the order of your specified events";
  struct Case {
    std::vector<std::string> events;
    std::optional<std::string> error;
  };
  for (const Case& c : {
           // Only what stands before DownloadBundle or Install is checked. Install ahead of
           // DownloadBundle is refused because it is not in the first list.
           Case{{"Install", "DownloadBundle"}, download_text},
           Case{{"ApplicationStart", "DownloadBundle"}, download_text},
           Case{{"BeforeInstall", "DownloadBundle"}, std::nullopt},
           Case{{"Custom", "DownloadBundle", "Install"}, std::nullopt},
           Case{{"AfterInstall", "Install"}, install_text},
           Case{{"BeforeInstall", "Install", "AfterInstall"}, std::nullopt},
           Case{{"AfterInstall", "ValidateService"}, std::nullopt},
       }) {
    EXPECT_EQ(validate_event_ordering(c.events), c.error) << c.events.front();
  }
}

TEST(RunList, InsertsAndSwapsDownloadAndInstall) {
  using V = std::vector<std::string>;
  // Both missing events are put at the front, even ahead of BeforeInstall.
  EXPECT_EQ(run_list(V{"BeforeInstall", "AfterInstall"}),
            (V{"DownloadBundle", "Install", "BeforeInstall", "AfterInstall"}));
  // The result is as if Install were added in front and then changed places with the later
  // DownloadBundle: Install, BeforeBlockTraffic, DownloadBundle becomes DownloadBundle,
  // BeforeBlockTraffic, Install. The caller's own DownloadBundle therefore moves to the start.
  EXPECT_EQ(run_list(V{"BeforeBlockTraffic", "DownloadBundle", "AfterInstall"}),
            (V{"DownloadBundle", "BeforeBlockTraffic", "Install", "AfterInstall"}));
  EXPECT_EQ(run_list(std::nullopt),
            (V{"BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop", "DownloadBundle",
               "BeforeInstall", "Install", "AfterInstall", "ApplicationStart", "ValidateService",
               "BeforeAllowTraffic", "AfterAllowTraffic"}));
  // An empty list means the same as no list: the full default sequence, not a run of just the two
  // required events.
  EXPECT_EQ(run_list(V{}), run_list(std::nullopt));
}

}  // namespace
}  // namespace velmora::main
