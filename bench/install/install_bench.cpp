// Installs a whole unpacked revision to one destination, as the Install command does, so that
// bench/install/install.sh can time it beside `cp -a`.
//
//   velmora-bench-install install <archive dir> <instructions dir> <destination>
//   velmora-bench-install plan <archive dir> <destination>   (prints the planning seconds)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "application_specification/app_spec.h"
#include "installer/installer.h"

namespace {

using velmora::application_specification::AppSpec;
using velmora::application_specification::FileExistsBehavior;
using velmora::installer::Installer;

int usage() {
  std::fputs(
      "usage: velmora-bench-install install <archive> <instructions> <destination>\n"
      "       velmora-bench-install plan <archive> <destination>\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  const std::string mode = argv[1];
  if (!((mode == "install" && argc == 5) || (mode == "plan" && argc == 4))) {
    return usage();
  }
  const std::string destination = argv[argc - 1];
  auto spec = AppSpec::parse(fmt::format(
      "version: 0.0\nos: linux\nfiles:\n  - source: /\n    destination: '{}'\n", destination));
  if (!spec) {
    std::fprintf(stderr, "%s\n", spec.error().text().c_str());
    return 1;
  }
  Installer installer(argv[2], mode == "install" ? argv[3] : ".", FileExistsBehavior::Disallow);
  if (mode == "plan") {
    const auto start = std::chrono::steady_clock::now();
    auto plan = installer.plan(*spec);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!plan) {
      std::fprintf(stderr, "%s\n", plan.error().text().c_str());
      return 1;
    }
    std::printf("%.4f %zu\n", took.count(), plan->commands().size());
    return 0;
  }
  if (auto installed = installer.install("bench", *spec); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().text().c_str());
    return 1;
  }
  return 0;
}
