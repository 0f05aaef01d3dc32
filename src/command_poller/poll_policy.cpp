#include "command_poller/poll_policy.h"

#include <algorithm>
#include <cmath>

namespace velmora::command_poller {
namespace {

// Chosen so that the tenth step is exactly 90 seconds.
constexpr double kGrowth = 1.2675;
constexpr double kScale = 8.40935776555121;

}  // namespace

void PollBackoff::record_error() {
  error_count_ = std::min(error_count_ + 1, kMaxErrorCount);
}

std::chrono::seconds PollBackoff::sleep_duration(
    std::chrono::steady_clock::duration elapsed) const {
  if (error_count_ == 0) {
    return std::chrono::seconds::zero();
  }
  const auto base = static_cast<std::int64_t>(std::floor(std::pow(kGrowth, error_count_) * kScale));
  const auto spent = std::chrono::ceil<std::chrono::seconds>(elapsed).count();
  return std::chrono::seconds(std::max<std::int64_t>(base - spent, 0));
}

PollDecision decide_poll_action(bool in_flight, bool has_capacity, bool throttled,
                                std::uint32_t consecutive_duplicates) {
  if (in_flight) {
    return {PollAction::SkipDuplicate, !throttled && consecutive_duplicates < 2};
  }
  if (has_capacity) {
    return {PollAction::Dispatch, !throttled};
  }
  return {PollAction::Defer, false};
}

}  // namespace velmora::command_poller
