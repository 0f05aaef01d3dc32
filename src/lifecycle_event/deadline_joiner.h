// One monotonic deadline shared by everything a script run waits on: the process, then each of
// its output readers.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>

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

}  // namespace velmora::lifecycle_event
