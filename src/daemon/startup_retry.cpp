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
  auto [it, first] = logged_.try_emplace(std::string(step), error);
  if (first || it->second != error) {
    it->second = error;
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
