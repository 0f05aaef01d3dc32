// Drives hook commands through the agent's own hook path (hook command, lifecycle event
// executor, script runner, script run log) for the hooks benchmark.
//
//   hook_bench hooks <work dir> <rounds>   runs the nine standard hook commands <rounds> times
//   hook_bench flood <work dir> <MiB>      runs one hook that prints <MiB> of output
//
// The work dir must hold g-1/d-1/deployment-archive with its AppSpec and scripts. Prints one line
// "seconds=<s> peak_rss_kib=<k>".
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "host_command/commands/hook_command.h"

namespace {

using velmora::host_command::DeploymentArchives;
using velmora::host_command::HookCommand;
using velmora::host_command::HookMapping;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int fail(const std::string& text) {
  std::cerr << "hook_bench: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return fail("usage: hook_bench hooks|flood <work dir> <count>");
  }
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  const int count = std::atoi(argv[3]);

  velmora::deployment_specification::DeploymentSpec spec;
  spec.deployment_id = "d-1";
  spec.deployment_group_id = "g-1";
  spec.deployment_group_name = "bench";
  spec.application_name = "bench";
  spec.revision = velmora::deployment_specification::LocalRevision{root.string(), "directory"};

  HookMapping mapping;
  std::vector<std::string> commands;
  if (mode == "hooks") {
    commands = {"ApplicationStop",    "BeforeBlockTraffic", "AfterBlockTraffic",
                "BeforeInstall",      "AfterInstall",       "ApplicationStart",
                "BeforeAllowTraffic", "AfterAllowTraffic",  "ValidateService"};
  } else if (mode == "flood") {
    commands = {"ValidateService"};
  } else {
    return fail("unknown mode " + mode);
  }
  for (const std::string& name : commands) {
    mapping[name] = {name};
  }
  HookCommand hooks(std::make_shared<DeploymentArchives>(root, root / "instructions", 5), mapping);

  const int rounds = mode == "hooks" ? count : 1;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& name : commands) {
      auto result = hooks.run(name, spec);
      if (!result) {
        return fail(result.error().text());
      }
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::cout << "seconds=" << elapsed.count() << " peak_rss_kib=" << peak_rss_kib() << "\n";
  return 0;
}
