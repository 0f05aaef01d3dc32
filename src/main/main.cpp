/*
 * Turns the command line into one subcommand run and its exit status. run_main parses the
 * arguments, loads the configuration, applies what it asks of the process, checks the region in
 * FIPS mode and creates the directories, in that order, before dispatch picks the handler.
 * Failures travel as std::expected values and mostly end in fail, which prints one line to
 * standard error and yields 1. The deployment commands may swap the loaded configuration for a
 * file of their own; the worker and the service installation use the one loaded here.
 */
#include "main/main.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "config/agent_config.h"
#include "config/region.h"
#include "daemon/agent_lock.h"
#include "daemon/service.h"
#include "daemon/service_control.h"
#include "daemon/shutdown.h"
#include "daemon/status_report.h"
#include "daemon/worker.h"
#include "logging/agent_logger.h"
#include "main/cli.h"
#include "main/console.h"
#include "main/deploy_local.h"
#include "main/process_settings.h"
#include "main/rollback.h"
#include "main/validate.h"
#include "system/env_ops.h"

namespace velmora::main {
namespace {

namespace service = daemon::windows_service;

int fail(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

// The option wins over the environment. A variable that is not valid UTF-8 counts as unset, so the
// loader then gets no path at all.
std::optional<std::filesystem::path> chosen_config_path(const Cli& cli) {
  if (cli.config_file)
    return cli.config_file;
  const char* env = std::getenv("VELMORA_AGENT_CONFIG_FILE");
  if (env != nullptr && system::is_valid_utf8(env))
    return std::filesystem::path(env);
  return std::nullopt;
}

std::optional<std::string> chosen_github_token(const DeployLocal& options) {
  // An empty option value means anonymous on purpose, even when the variable is set.
  if (options.github_token) {
    if (options.github_token->empty())
      return std::nullopt;
    return options.github_token;
  }
  // Reached only when the option is absent. An empty variable counts as unset here, so it too
  // means anonymous access.
  const char* env = std::getenv("VELMORA_GITHUB_TOKEN");
  if (env == nullptr || *env == '\0' || !system::is_valid_utf8(env))
    return std::nullopt;
  return std::string(env);
}

Streams standard_streams() {
  return {std::cout, std::cerr, is_terminal(stdout), is_terminal(stderr)};
}

// The configuration a deployment command runs with: its own `-c` file when given.
std::expected<config::AgentConfig, std::string> deployment_config(
    const config::AgentConfig& loaded, const std::optional<std::filesystem::path>& own_file) {
  // The own file replaces the loaded configuration as a whole; no value of `loaded` is merged into
  // it.
  if (!own_file)
    return loaded;
  auto own = config::AgentConfig::load(own_file);
  if (!own)
    return std::unexpected(fmt::format("Failed to load config: {}", own.error().text()));
  return std::move(*own);
}

int deploy_local(const config::AgentConfig& loaded, const DeployLocal& options) {
  // Holds the configuration for the whole call: the run gets a reference into this object.
  const auto config = deployment_config(loaded, options.agent_configuration_file);
  if (!config)
    return fail(config.error());
  return run_deploy_local(*config, options, chosen_github_token(options), standard_streams());
}

int validate(const config::AgentConfig& loaded, const DeployLocal& options) {
  const auto config = deployment_config(loaded, options.agent_configuration_file);
  if (!config)
    return fail(config.error());
  return run_validate(*config, options, chosen_github_token(options), standard_streams());
}

int rollback(const config::AgentConfig& loaded, const Rollback& options) {
  const auto config = deployment_config(loaded, options.agent_configuration_file);
  if (!config)
    return fail(config.error());
  return run_rollback(*config, options, standard_streams());
}

int worker(const config::AgentConfig& config) {
  // Tried before anything else, because a process running as a service does its work inside this
  // call. After RanAsService only the exit status is left to hand on; any other outcome continues
  // below as a worker in this process.
  const auto outcome = service::try_run();
  if (!outcome)
    return fail(fmt::format("Service dispatch failed: {}", outcome.error().text()));
  if (*outcome == service::RunOutcome::RanAsService)
    return service::exit_status();

  // Before the log and crash recovery: a second worker touches nothing of the running one's.
  const auto agent_lock = daemon::lock_agent_directory(config);
  if (!agent_lock)
    return fail(agent_lock.error());
  // The guard has to live as long as the worker logs, so it stays in this scope until the end of
  // the function or the early close below.
  auto guard = logging::init_logging(service::log_config_for(config));
  if (!guard)
    return fail(fmt::format("Failed to initialize logging: {}", guard.error().text()));
  // The handlers and daemon::run share this one flag, so it must exist before the registration and
  // outlast the run.
  const daemon::ShutdownFlag shutdown;
  if (auto registered = daemon::register_shutdown_handlers(shutdown); !registered) {
    return fail(
        fmt::format("Failed to register signal handlers: {}", registered.error().message()));
  }
  daemon::bind_lifetime_to_parent();
  const auto ran = daemon::run(shutdown, config);
  if (!ran)
    return fail(ran.error());
  if (*ran == daemon::WorkerExit::CommandsStillRunning) {
    // Flushes and closes the agent log before the abrupt end.
    { const logging::LogGuard flushed = std::move(*guard); }
    // The block above moves the guard into a scope that ends at once, since an abrupt exit would
    // not run this function's destructors.
    daemon::exit_leaving_commands(0);
  }
  return 0;
}

int control(daemon::ServiceControl what) {
  const auto done = daemon::control_service(what);
  if (!done)
    return fail(done.error());
  fmt::print("{}\n", *done);
  return 0;
}

int dispatch(const Cli& cli, const config::AgentConfig& config) {
  switch (cli.command) {
    case Command::Start:
      return control(daemon::ServiceControl::Start);
    case Command::Stop:
      return control(daemon::ServiceControl::Stop);
    case Command::Restart:
      return control(daemon::ServiceControl::Restart);
    case Command::Status: {
      // The report brings its own exit code, so a script can test the status without reading the
      // text.
      const daemon::StatusReport report =
          daemon::status_report(config.pid_dir, cli.status_json, std::chrono::system_clock::now());
      fmt::print("{}", report.text);
      return report.exit_code;
    }
    case Command::Update:
      return fail(
          "`update` is not supported on Windows. Update via the agent MSI installer, or let the "
          "Velmora service deliver UpdateDeploymentAgent.");
    case Command::DeployLocal:
      return deploy_local(config, cli.deploy_local);
    case Command::Validate:
      return validate(config, cli.validate);
    case Command::Rollback:
      return rollback(config, cli.rollback);
    case Command::Worker:
      return worker(config);
    case Command::InstallService:
      if (auto installed = service::install(config); !installed) {
        return fail(fmt::format("Failed to install service: {}", installed.error().text()));
      }
      fmt::print("Service 'velmoraagent' installed successfully\n");
      return 0;
    case Command::UninstallService:
      if (auto removed = service::uninstall(); !removed) {
        return fail(fmt::format("Failed to uninstall service: {}", removed.error().text()));
      }
      fmt::print("Service 'velmoraagent' uninstalled successfully\n");
      return 0;
    case Command::RunAsService:
      if (auto ran = service::run(); !ran) {
        return fail(fmt::format("Service failed: {}", ran.error().text()));
      }
      return service::exit_status();
  }
  // Each case above returns, so this is reached only when the command holds a value that no case
  // names.
  return 1;
}

}  // namespace

int run_main(int argc, char** argv) {
  // Comes before the first output, so that even the version line or a usage error written to a
  // closed pipe cannot end the process by a signal.
  survive_broken_pipes();
  LegacyArgs legacy = legacy_local_argv(std::vector<std::string>(argv, argv + argc));
  // Answered before parsing and loading, so the version can be asked for even when the
  // configuration is broken.
  if (legacy.version_line) {
    fmt::print("{}\n", *legacy.version_line);
    return 0;
  }
  auto cli = parse_cli(legacy.args);
  if (!cli) {
    // The parser supplies the text for both streams and the status; nothing is added here, not
    // even a line end.
    fmt::print("{}", cli.error().out);
    fmt::print(stderr, "{}", cli.error().err);
    return cli.error().status;
  }

  auto config = config::AgentConfig::load(chosen_config_path(*cli));
  if (!config)
    return fail(fmt::format("Failed to load config: {}", config.error().text()));
  // The setting is read from the configuration, so a crash before this point still meets the
  // system's default handling.
  if (config->disable_core_dumps)
    disable_fault_dialogs();

  // This stands ahead of dispatch and so holds for each subcommand that gets this far, `status`
  // and `stop` included: with FIPS mode on, an unresolved region or one without FIPS endpoints
  // ends them with status 1.
  if (config->use_fips_mode) {
    const auto region = config::resolve_region(config->disable_imds_v1);
    if (!region) {
      return fail(fmt::format(
          "Failed to resolve Ulvax region for FIPS validation: {}. Set ULVAX_REGION env var or "
          "run on an Nimbrel instance with IMDS enabled, or set use_fips_mode: false in the "
          "agent config.",
          region.error().text()));
    }
    if (auto valid = config->validate_fips(*region); !valid) {
      return fail(fmt::format(
          "use_fips_mode is enabled but the resolved region '{}' does not have FIPS endpoints: "
          "{}. Set use_fips_mode: false in the agent config or deploy the agent in a US region "
          "(us-east-*, us-west-*, us-gov-*).",
          *region, valid.error().text()));
    }
  }

  // Done before dispatch so that the handlers can rely on the configured directories being there.
  if (auto dirs = config->ensure_dirs(); !dirs) {
    return fail(fmt::format("Failed to create required directories: {}", dirs.error().text()));
  }
  return dispatch(*cli, *config);
}

}  // namespace velmora::main
