/*
 * Turns a count of failed polls into a jittered pause, and the state of the pool and the throttle
 * gate into one action. Neither function changes any state, so the caller updates the counts
 * first.
 */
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

std::chrono::milliseconds PollBackoff::sleep_duration(std::chrono::steady_clock::duration elapsed,
                                                      system::RandomSource& random) const {
  if (error_count_ == 0) {
    return std::chrono::milliseconds::zero();
  }
  // Whole seconds: one error gives floor(1.2675 * 8.409) = 10, so 10000 ms. With a draw of 3000
  // and a poll that took 1200.4 ms, rounded up to 1201, the pause is 5799 ms.
  const auto step = std::chrono::milliseconds(
      1000 * static_cast<std::int64_t>(std::floor(std::pow(kGrowth, error_count_) * kScale)));
  const auto jitter = std::chrono::milliseconds(
      static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(step.count() / 2 + 1))));
  const auto spent = std::chrono::ceil<std::chrono::milliseconds>(elapsed);
  return std::max(step - jitter - spent, std::chrono::milliseconds::zero());
}

PollDecision decide_poll_action(bool in_flight, bool has_capacity, bool throttled,
                                std::uint32_t consecutive_duplicates) {
  // Tested before capacity, so a duplicate is skipped even when slots are free.
  if (in_flight) {
    return {PollAction::SkipDuplicate, !throttled && consecutive_duplicates < 2};
  }
  if (has_capacity) {
    return {PollAction::Dispatch, !throttled};
  }
  return {PollAction::Defer, false};
}

}  // namespace velmora::command_poller
