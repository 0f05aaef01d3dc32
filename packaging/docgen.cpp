// velmora-docgen: what the Debian package generates from the agent's own definitions, so the
// package cannot drift from the program.
//   velmora-docgen cli                 the command line (subcommands, options, help texts) as JSON
//   velmora-docgen unit EXE            the systemd unit that `install-service` writes for EXE
//   velmora-docgen check-config FILE   loads FILE as conf.yml; prints its unknown keys and whether
//                                      it equals the built-in defaults, as JSON
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/agent_config.h"
#include "daemon/service_systemd.h"
#include "main/cli.h"

namespace {

using nlohmann::ordered_json;
namespace main_cli = velmora::main;

ordered_json to_json(const std::vector<main_cli::OptionInfo>& options) {
  ordered_json out = ordered_json::array();
  for (const auto& o : options) {
    out.push_back({{"names", o.names},
                   {"value_name", o.value_name},
                   {"default", o.default_value},
                   {"help", o.help}});
  }
  return out;
}

ordered_json cli_json() {
  const main_cli::CliInfo info = main_cli::describe_cli();
  ordered_json commands = ordered_json::array();
  for (const auto& c : info.commands) {
    commands.push_back({{"name", c.name},
                        {"help", c.help},
                        {"hidden", c.hidden},
                        {"options", to_json(c.options)}});
  }
  return {{"program", main_cli::kProgramName},
          {"version", main_cli::kVersion},
          {"about", info.about},
          {"long_about", info.long_about},
          {"options", to_json(info.options)},
          {"commands", commands}};
}

int check_config(const char* file) {
  const auto config = velmora::config::AgentConfig::from_file(file);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().text().c_str());
    return 1;
  }
  ordered_json unknown = ordered_json::array();
  for (const auto& entry : config->unknown)
    unknown.push_back(entry.first);
  velmora::config::AgentConfig known = *config;
  known.unknown.clear();
  const ordered_json out = {{"unknown", unknown},
                            {"equals_defaults", known == velmora::config::AgentConfig::defaults()}};
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "cli" && argc == 2) {
    std::puts(cli_json().dump(2).c_str());
    return 0;
  }
  if (what == "unit" && argc == 3) {
    // The package ships the built-in configuration, so its unit carries the built-in wait.
    const std::uint64_t wait =
        velmora::config::AgentConfig::defaults().kill_agent_max_wait_time_seconds;
    std::fputs(velmora::daemon::windows_service::unit_file_contents(argv[2], wait).c_str(), stdout);
    return 0;
  }
  if (what == "check-config" && argc == 3)
    return check_config(argv[2]);
  std::fputs("usage: velmora-docgen cli | unit EXE | check-config FILE\n", stderr);
  return 2;
}
