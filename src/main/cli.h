// The command line of velmora-agent: subcommands, options, help texts and the legacy
// "velmora-local" name.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::main {

inline constexpr std::string_view kProgramName = "velmora-agent";
inline constexpr std::string_view kLegacyLocalName = "velmora-local";
inline constexpr std::string_view kVersion = "2.1.0-9745926189";

// The subcommands, in the order the help lists them.
enum class Command {
  Start,
  Stop,
  Restart,
  Status,
  Update,
  DeployLocal,
  Validate,
  Rollback,
  Worker,
  InstallService,
  UninstallService,
  RunAsService,
};

// The options of "deploy-local", passed on unvalidated.
struct DeployLocal {
  std::string location = ".";
  std::string bundle_type = "directory";
  std::string file_exists_behavior = "DISALLOW";
  std::string deployment_group = "default-local-deployment-group";
  std::string deployment_group_name = "LocalFleet";
  std::optional<std::string> application_name;
  std::optional<std::vector<std::string>> events;
  std::optional<std::filesystem::path> agent_configuration_file;
  std::string appspec_filename = "appspec.yml";
  std::optional<std::string> github_token;  // an empty value means "given, but empty"
  std::string output = "text";              // "text" or "json"
  bool no_progress = false;                 // no live progress line on a terminal
};

// The options of "rollback".
struct Rollback {
  std::string deployment_group = "default-local-deployment-group";
  std::optional<std::filesystem::path> agent_configuration_file;
  std::string output = "text";
  bool no_progress = false;
};

struct Cli {
  std::optional<std::filesystem::path> config_file;
  Command command = Command::Start;
  DeployLocal deploy_local;  // meaningful for Command::DeployLocal only
  DeployLocal validate;      // Command::Validate: the location options and the output format
  Rollback rollback;         // Command::Rollback
  bool status_json = false;  // "status --json"
};

// The parser stopped without a command to run: help, version, or a syntax error.
struct ParseExit {
  int status;       // 0 for help and version, 2 for syntax errors
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` holds the program path first, as main receives it.
std::expected<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);

// The command line as data, for the documentation generated from it (manual page, completion).
struct OptionInfo {
  std::vector<std::string> names;  // short names first: "-l", "--bundle-location"
  std::string value_name;          // empty for flags
  std::string default_value;       // empty when there is none
  std::string help;
};
struct CommandInfo {
  std::string name;
  std::string help;  // the long text where there is one
  bool hidden;       // accepted but not listed in help
  std::vector<OptionInfo> options;
};
struct CliInfo {
  std::string about;
  std::string long_about;
  std::vector<OptionInfo> options;    // before or after the subcommand
  std::vector<CommandInfo> commands;  // in help order
};
CliInfo describe_cli();

// Under the legacy name (file stem "velmora-local", any case, any extension) the arguments become
// those of "deploy-local", and a "-v"/"--version" among them asks for the legacy version line.
struct LegacyArgs {
  std::vector<std::string> args;
  std::optional<std::string> version_line;  // "velmora-local 2.1.0-9745926189"
};
LegacyArgs legacy_local_argv(std::vector<std::string> args);

}  // namespace velmora::main
