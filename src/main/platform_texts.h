// The help texts that name this platform's paths and service manager.
#pragma once

#include <string>

namespace velmora::main {

struct PlatformTexts {
  std::string locations;  // the last paragraph of the long description: configuration, logs, state
  std::string install_service;
  std::string uninstall_service;
  std::string run_as_service;
};

PlatformTexts platform_texts();

}  // namespace velmora::main
