#include "daemon/worker.h"

#include <chrono>
#include <thread>

#include "daemon/worker_platform.h"
#include "logging/log.h"

namespace velmora::daemon {

std::map<std::string, std::vector<std::string>> default_hook_mapping() {
  std::map<std::string, std::vector<std::string>> mapping;
  for (const char* event : {"ApplicationStop", "BeforeBlockTraffic", "AfterBlockTraffic",
                            "BeforeInstall", "AfterInstall", "ApplicationStart",
                            "BeforeAllowTraffic", "AfterAllowTraffic", "ValidateService"}) {
    mapping.emplace(event, std::vector<std::string>{event});
  }
  return mapping;
}

void run(const ShutdownFlag& shutdown, const config::AgentConfig& /*config*/) {
  const auto pid = detail::current_process_id();
  logging::info(fmt::format("Worker {} starting", pid));
  while (!shutdown.is_set()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  logging::info(fmt::format("Worker {} shutting down", pid));
}

}  // namespace velmora::daemon
