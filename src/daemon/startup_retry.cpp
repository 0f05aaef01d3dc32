#include "daemon/startup_retry.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.h"

namespace velmora::daemon {
namespace {

// A stop request is noticed within this while a step waits to be tried again.
constexpr std::chrono::milliseconds kStopCheck{200};

}  // namespace

void StartupRetry::failed(std::string_view step, const std::string& error) {
  // Once per step, whatever the later texts say: the transport's messages carry elapsed
  // milliseconds, so comparing texts would log an outage again at every attempt.
  if (logged_.emplace(step).second) {
    logging::error(error);
  }
}

void StartupRetry::succeeded(std::string_view step, std::uint32_t failures) {
  if (failures > 0) {
    logging::info(
        fmt::format("Start-up step {} succeeded after {} failed attempts", step, failures));
  }
}

void StartupRetry::pause(std::chrono::milliseconds duration) {
  while (duration > std::chrono::milliseconds::zero() && !shutdown_.is_set()) {
    const auto slice = std::min(duration, kStopCheck);
    clock_.sleep_for(slice);
    duration -= slice;
  }
}

}  // namespace velmora::daemon
