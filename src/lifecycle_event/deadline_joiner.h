// One monotonic deadline shared by everything a script run waits on: the process, then each of
// its output readers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>

namespace velmora::lifecycle_event {

class DeadlineJoiner {
 public:
  explicit DeadlineJoiner(std::chrono::steady_clock::duration timeout)
      : deadline_(std::chrono::steady_clock::now() + timeout) {}

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // The time left, zero once the deadline has passed.
  std::chrono::steady_clock::duration remaining() const {
    return std::max(deadline_ - std::chrono::steady_clock::now(),
                    std::chrono::steady_clock::duration::zero());
  }
  bool passed() const { return std::chrono::steady_clock::now() >= deadline_; }

  // Waits for `task` until the deadline: true when it completed (its result, failure included,
  // is then ready to take), false when the deadline passed first.
  template <typename T>
  bool join(const std::future<T>& task) const {
    return task.wait_until(deadline_) == std::future_status::ready;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// The time from now until `until` in whole milliseconds for one call of poll() or
// WaitForSingleObject: rounded up, zero once passed, and capped at about 24.8 days so a long
// time limit is waited in several turns instead of overflowing into "forever" or "at once".
inline std::int32_t wait_ms_until(std::chrono::steady_clock::time_point until) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return static_cast<std::int32_t>(std::clamp<std::chrono::milliseconds::rep>(
      left.count(), 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace velmora::lifecycle_event
