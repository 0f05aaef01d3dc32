/*
 * Turns the command line into a `Cli` value, or into an exit code with the texts to print.
 * `define_cli` sets up the commands and options once, for `parse_cli` as well as for
 * `describe_cli`, which only reads the definition back. The options write into the fields of a
 * `Bindings` object, so that object must stay in place until parsing ends; values whose presence
 * matters are then copied into the result. `legacy_local_argv` works on the raw arguments instead,
 * giving a call under the legacy program name the form of a deploy-local command.
 */
#include "main/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "main/platform_texts.h"

namespace velmora::main {
namespace {

constexpr std::string_view kAbout =
    "Ulvax Velmora Agent — installs and manages deployments on this instance.";

constexpr std::string_view kLongAboutStart =
    "Ulvax Velmora Agent\n"
    "\n"
    "The Velmora agent is a background process that polls the Ulvax Velmora\n"
    "service for deployment commands. It downloads application revisions, runs\n"
    "lifecycle hook scripts, and reports deployment status back to the service.\n"
    "\n";

std::string long_about() {
  return std::string(kLongAboutStart) + platform_texts().locations;
}

constexpr std::string_view kUpdateLongHelp =
    "Update the agent to the latest version\n"
    "\n"
    "Downloads the `install` script from the regional `ulvax-velmora-<region>` Bluvo bucket and "
    "runs it with the `auto` package type. The script detects the host package manager and "
    "architecture, downloads the latest agent package, and installs it; the package's "
    "post-install scripts restart the agent. This is the same self-update path the Velmora "
    "service triggers via the `UpdateDeploymentAgent` host command, exposed here for manual "
    "invocation.";

constexpr std::string_view kBundleLocationHelp =
    "Deployment bundle location. One of:\n"
    "  - a local filesystem path (default)\n"
    "  - bluvo://bucket/key\n"
    "  - https://github.com/<org>/<repo> (HEAD), https://github.com/<org>/<repo>/tree/"
    "<branch-or-tag> or https://github.com/<org>/<repo>/commit/<sha>\n"
    "  - https://api.github.com/repos/<org>/<repo>/{zipball,tarball}/<ref>";

// Appended to the location help only for the long texts, so "-h" stays shorter.
constexpr std::string_view kBundleLocationLongTail =
    "\n\nPrivate GitHub repos require --github-token.";

constexpr std::string_view kGithubTokenHelp =
    "GitHub OAuth token for private-repo bundles (only used for GitHub `--bundle-location` URLs). "
    "When omitted, falls back to the `VELMORA_GITHUB_TOKEN` environment variable; if neither is "
    "set the download is anonymous (public repos only). Ignored for non-GitHub locations. Prefer "
    "the environment variable to keep the token out of the process list and shell history";

// Empty text gives an empty list, but empty pieces between commas are kept: "A,,B" gives "A", ""
// and "B", and a trailing comma adds a final "". Order is preserved, which matters for lifecycle
// events.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty())
    return out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // For the last piece `comma` is npos, and `substr` clamps the huge count to the end of the
    // text. In "a,b" the first round takes 1 character from 0, the second everything from 2.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return out;
}

// "--output" and "--no-progress" of the commands that run a deployment.
void add_output_options(CLI::App& sub, std::string& output, bool* no_progress) {
  // `default_str` sets only the text shown in help and in the generated description. The value
  // used when the option is absent is whatever the bound variable already holds, so the two must
  // be kept in step. This goes for the other options here as well.
  sub.add_option("--output", output,
                 "Result format (json: one document on standard output, the text on standard "
                 "error): text, json")
      ->type_name("FORMAT")
      ->default_str("text")
      ->check(CLI::IsMember({"text", "json"}));
  if (no_progress != nullptr)
    sub.add_flag("--no-progress", *no_progress, "No live progress line on a terminal");
}

// The optional values of one subcommand that runs a deployment: the options write into these,
// and what was given is moved into its `DeployLocal` after parsing.
struct DeployBindings {
  std::string application_name;
  std::string events;
  std::string agent_configuration_file;
  std::string github_token;
  // Owned by the `CLI::App` and null until the option is registered. Their counts tell an option
  // that was not given from one given with an empty value, which the strings above cannot do.
  CLI::Option* application_option = nullptr;
  CLI::Option* events_option = nullptr;
  CLI::Option* agent_config_option = nullptr;
  CLI::Option* token_option = nullptr;

  // Call it after parsing. The first two options are checked for null because `validate` does not
  // register them; the other two are registered for both subcommands and are used unchecked.
  // Fields whose option was not given keep their previous state.
  void apply(DeployLocal& d) const {
    if (application_option != nullptr && application_option->count() > 0)
      d.application_name = application_name;
    if (events_option != nullptr && events_option->count() > 0)
      d.events = split_commas(events);
    if (agent_config_option->count() > 0)
      d.agent_configuration_file = agent_configuration_file;
    if (token_option->count() > 0)
      d.github_token = github_token;
  }
};

// What the parser fills in: the options write into these fields.
struct Bindings {
  // Options with a plain default write straight into this object; the strings and option pointers
  // below serve those that must stay unset when absent.
  Cli cli;
  bool version = false;
  std::string config_file;
  DeployBindings deploy;
  DeployBindings validate;
  std::string rollback_agent_configuration_file;
  CLI::Option* rollback_agent_config_option = nullptr;
  // Links each registered subcommand to its command, in table order. The pointers belong to the
  // `CLI::App`, so they are usable only while it lives.
  std::vector<std::pair<CLI::App*, Command>> subcommands;
};

// The options of deploy-local, in its order; `full` false leaves out those that only matter to
// running hooks (-d, -a, -e) and the live progress line, for `validate`.
void add_deploy_options(CLI::App& sub, DeployLocal& d, DeployBindings& b, bool long_help,
                        bool full) {
  sub.add_option(
         "-l,--bundle-location", d.location,
         std::string(kBundleLocationHelp) + std::string(long_help ? kBundleLocationLongTail : ""))
      ->type_name("LOCATION")
      ->default_str(".");
  sub.add_option("-t,--type", d.bundle_type, "Bundle format: directory, tgz, tar, zip")
      ->type_name("TYPE")
      ->default_str("directory");
  sub.add_option("-b,--file-exists-behavior", d.file_exists_behavior,
                 "Behavior when target files exist: DISALLOW, OVERWRITE, RETAIN")
      ->type_name("FILE_EXISTS_BEHAVIOR")
      ->default_str("DISALLOW");
  sub.add_option("-g,--deployment-group", d.deployment_group,
                 "Deployment group id (subfolder under deployment-root)")
      ->type_name("DEPLOYMENT_GROUP")
      ->default_str("default-local-deployment-group");
  // When this block is skipped, `application_option` and `events_option` stay null, which
  // `DeployBindings::apply` relies on.
  if (full) {
    sub.add_option("-d,--deployment-group-name", d.deployment_group_name,
                   "Deployment group name exposed as $DEPLOYMENT_GROUP_NAME in hooks")
        ->type_name("DEPLOYMENT_GROUP_NAME")
        ->default_str("LocalFleet");
    b.application_option = sub.add_option("-a,--application-name", b.application_name,
                                          "Application name exposed as $APPLICATION_NAME in hooks")
                               ->type_name("APPLICATION_NAME");
    b.events_option = sub.add_option("-e,--events", b.events,
                                     "Lifecycle events to run (comma-separated, order matters)")
                          ->type_name("EVENTS");
  }
  b.agent_config_option =
      sub.add_option("-c,--agent-configuration-file", b.agent_configuration_file,
                     "Path to agent configuration YAML for this deployment")
          ->type_name("AGENT_CONFIGURATION_FILE");
  sub.add_option("-A,--appspec-filename", d.appspec_filename, "AppSpec filename within the bundle")
      ->type_name("APPSPEC_FILENAME")
      ->default_str("appspec.yml");
  b.token_option = sub.add_option("--github-token", b.github_token, std::string(kGithubTokenHelp))
                       ->type_name("TOKEN");
  // The null pointer is what keeps "--no-progress" from being registered for `validate`.
  add_output_options(sub, d.output, full ? &d.no_progress : nullptr);
}

// The whole command line, defined once for parsing and for the generated documentation.
// `long_help` picks the texts of "--help" over those of "-h"; `update_long_help` the long text of
// "update".
void define_cli(CLI::App& app, Bindings& b, bool long_help, bool update_long_help) {
  app.set_help_flag("-h,--help", "Print help");
  // Exactly one subcommand is needed, so a lone "--version" also ends in a parse error;
  // `parse_cli` checks the version flag there for that reason.
  app.require_subcommand(1);
  // Lets a subcommand hand options it does not know to the main app, so "status --config-file x"
  // works like "--config-file x status". Subcommands inherit this setting and the help flag when
  // they are created, so both must be set before the loop below.
  app.fallthrough();

  app.add_flag("-v,--version", b.version, "Print version");
  app.add_option("--config-file", b.config_file, "Path to agent configuration YAML file")
      ->type_name("CONFIG_FILE");

  // `help` is a `std::string` because some of the texts are chosen at run time, by platform or by
  // the kind of help asked for.
  struct Entry {
    Command command;
    const char* name;
    std::string help;
    bool hidden;
  };
  const PlatformTexts texts = platform_texts();
  // The order here is the order of the subcommands in the help and in `describe_cli`. A new
  // command needs an entry here to be recognised at all.
  const std::vector<Entry> entries = {
      {Command::Start, "start", "Start the agent daemon", false},
      {Command::Stop, "stop", "Stop the agent daemon gracefully", false},
      {Command::Restart, "restart", "Restart the agent daemon", false},
      {Command::Status, "status", "Check if the agent is running", false},
      {Command::Update, "update",
       update_long_help ? std::string(kUpdateLongHelp) : "Update the agent to the latest version",
       false},
      {Command::DeployLocal, "deploy-local",
       "Run a local deployment without connecting to Ulvax Velmora", false},
      {Command::Validate, "validate",
       "Check a revision as deploy-local would use it, without changing this host", false},
      {Command::Rollback, "rollback",
       "Deploy the group's newest revision that succeeded before its most recent deployment "
       "again",
       false},
      {Command::Worker, "worker", "Internal: worker child process (not user-facing)", true},
      {Command::InstallService, "install-service", texts.install_service, false},
      {Command::UninstallService, "uninstall-service", texts.uninstall_service, false},
      {Command::RunAsService, "run-as-service", texts.run_as_service, true},
  };
  // Filled in by the loop and dereferenced after it without a check, so the table must keep its
  // entries for these three commands.
  CLI::App* deploy = nullptr;
  CLI::App* validate = nullptr;
  CLI::App* rollback = nullptr;
  for (const Entry& e : entries) {
    CLI::App* sub = app.add_subcommand(e.name, e.help);
    // An empty group hides the subcommand from the help listing while it can still be run.
    // `describe_cli` reads the same empty group back as its hidden mark.
    if (e.hidden)
      sub->group("");
    b.subcommands.emplace_back(sub, e.command);
    if (e.command == Command::DeployLocal)
      deploy = sub;
    if (e.command == Command::Validate)
      validate = sub;
    if (e.command == Command::Rollback)
      rollback = sub;
    if (e.command == Command::Status)
      sub->add_flag("--json", b.cli.status_json, "Print the status as one JSON object");
  }

  add_deploy_options(*deploy, b.cli.deploy_local, b.deploy, long_help, true);
  add_deploy_options(*validate, b.cli.validate, b.validate, long_help, false);
  Rollback& r = b.cli.rollback;
  rollback
      ->add_option("-g,--deployment-group", r.deployment_group,
                   "Deployment group id (subfolder under deployment-root)")
      ->type_name("DEPLOYMENT_GROUP")
      ->default_str("default-local-deployment-group");
  // Bound to a separate string, like its counterpart in `DeployBindings`, so that `parse_cli` can
  // leave the field unset when the option is absent.
  b.rollback_agent_config_option =
      rollback
          ->add_option("-c,--agent-configuration-file", b.rollback_agent_configuration_file,
                       "Path to agent configuration YAML for this deployment")
          ->type_name("AGENT_CONFIGURATION_FILE");
  add_output_options(*rollback, r.output, &r.no_progress);
}

// CLI11 stores names without their dashes, so they are put back here: "-g,--deployment-group"
// gives "-g" and "--deployment-group", short names first.
OptionInfo option_info(const CLI::Option& option) {
  OptionInfo info;
  for (const std::string& name : option.get_snames())
    info.names.push_back("-" + name);
  for (const std::string& name : option.get_lnames())
    info.names.push_back("--" + name);
  // A flag takes no value, so its expected maximum is 0 and `value_name` stays empty.
  if (option.get_expected_max() > 0)
    info.value_name = option.get_type_name();
  info.default_value = option.get_default_str();
  info.help = option.get_description();
  return info;
}

std::vector<OptionInfo> options_of(const CLI::App& app) {
  std::vector<OptionInfo> out;
  for (const CLI::Option* option : app.get_options())
    out.push_back(option_info(*option));
  return out;
}

}  // namespace

std::expected<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  // "--help" shows the long texts; "-h" the short ones.
  const bool long_help = std::ranges::find(args, "--help") != args.end();
  CLI::App app{long_help ? long_about() : std::string(kAbout), std::string(kProgramName)};
  Bindings b;
  // The texts are chosen before parsing, so "update" is searched for as a plain word among the
  // arguments. Its long text needs "--help" too; "update -h" keeps the one-line version.
  define_cli(app, b, long_help, long_help && std::ranges::find(args, "update") != args.end());
  Cli& cli = b.cli;

  std::ostringstream out;
  std::ostringstream err;
  // Without arguments the help goes to standard error with code 2, as for a usage error. Returning
  // here also protects the reversal below, which steps over the program path and so needs at least
  // one element.
  if (args.size() <= 1) {
    err << app.help();
    return std::unexpected(ParseExit{2, "", err.str()});
  }
  // CLI11 wants the arguments without the program path, in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    // For the arguments {"agent", "status", "--json"} the vector passed here is {"--json",
    // "status"}.
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // The flag may already be stored when parsing fails, as with a lone "-v" that lacks a
    // subcommand. The version then wins over the error, and the exit code is 0.
    if (b.version) {
      return std::unexpected(ParseExit{0, fmt::format("{} {}\n", kProgramName, kVersion), ""});
    }
    // Asking for help also arrives as an exception: `exit` writes the help to `out` and returns 0.
    // For real errors it writes to `err`, and CLI11's various nonzero codes are all folded into 2.
    const int code = app.exit(e, out, err);
    return std::unexpected(ParseExit{code == 0 ? 0 : 2, out.str(), err.str()});
  }
  // Reached when the flag came along with a valid subcommand, as in "-v start"; the version is
  // returned and the command is not.
  if (b.version) {
    return std::unexpected(ParseExit{0, fmt::format("{} {}\n", kProgramName, kVersion), ""});
  }

  // One subcommand has been parsed by now, so a single entry sets the command.
  for (const auto& [sub, command] : b.subcommands) {
    if (sub->parsed())
      cli.command = command;
  }
  // The count lets a path that was given but empty still reach the result.
  if (!b.config_file.empty() || app.count("--config-file") > 0)
    cli.config_file = b.config_file;
  // Both calls are made whatever the command: options of a subcommand that was not used have a
  // count of 0, so its call changes nothing.
  b.deploy.apply(cli.deploy_local);
  b.validate.apply(cli.validate);
  if (b.rollback_agent_config_option->count() > 0)
    cli.rollback.agent_configuration_file = b.rollback_agent_configuration_file;
  return cli;
}

// Nothing is parsed here: the long texts are requested and the definition is read back, so the
// description cannot drift from what `parse_cli` accepts. Hidden subcommands are included, with
// their mark set.
CliInfo describe_cli() {
  CLI::App app{long_about(), std::string(kProgramName)};
  Bindings b;
  define_cli(app, b, true, true);
  CliInfo info{std::string(kAbout), long_about(), options_of(app), {}};
  for (const auto& [sub, command] : b.subcommands) {
    info.commands.push_back(
        {sub->get_name(), sub->get_description(), sub->get_group().empty(), options_of(*sub)});
  }
  return info;
}

// Returns the arguments to use and, for a version request under the legacy name, the text to
// print. Under another name the arguments come back unchanged. An empty list is returned at once
// because `front` needs an element.
LegacyArgs legacy_local_argv(std::vector<std::string> args) {
  if (args.empty())
    return {std::move(args), std::nullopt};
  const std::string stem = std::filesystem::path(args.front()).stem().string();
  // The stem drops the directory and extension, so "dir/NAME.exe" is compared as "NAME". Only that
  // side is lowered, so `kLegacyLocalName` must be spelled in lower case.
  const bool legacy = std::ranges::equal(stem, kLegacyLocalName, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
  if (!legacy)
    return {std::move(args), std::nullopt};
  if (std::any_of(args.begin() + 1, args.end(),
                  [](const std::string& a) { return a == "--version" || a == "-v"; })) {
    // This text has no line break at its end, unlike the version text from `parse_cli`.
    return {std::move(args), fmt::format("{} {}", kLegacyLocalName, kVersion)};
  }
  // Placed right after the program path: {"name", "-l", "x"} becomes {"name", "deploy-local",
  // "-l", "x"}, which `parse_cli` reads as an ordinary subcommand call.
  args.insert(args.begin() + 1, "deploy-local");
  return {std::move(args), std::nullopt};
}

}  // namespace velmora::main
