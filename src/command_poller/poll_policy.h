// The poll loop's decisions, kept free of threads and I/O: how long to back off after failed
// polls and what to do with a polled command.
#pragma once

#include <chrono>
#include <cstdint>

#include "system/random.h"

namespace velmora::command_poller {

// Consecutive failed polls, capped at 10. The longest pauses for 1 to 10 errors are 10, 13, 17,
// 21, 27, 34, 44, 56, 71 and 90 seconds; each pause is drawn uniformly between half that step and
// the whole step (equal jitter), so agents that lost the service at the same moment do not come
// back in lockstep, and is shortened by the time the failed poll itself took.
class PollBackoff {
 public:
  static constexpr std::uint32_t kMaxErrorCount = 10;

  void record_error();
  void reset() { error_count_ = 0; }
  std::uint32_t error_count() const { return error_count_; }
  // Zero when there is no error or the failed poll already took the whole pause. A draw of 0 from
  // `random` gives the whole step.
  std::chrono::milliseconds sleep_duration(std::chrono::steady_clock::duration elapsed,
                                           system::RandomSource& random) const;

 private:
  std::uint32_t error_count_ = 0;
};

enum class PollAction { SkipDuplicate, Dispatch, Defer };

struct PollDecision {
  PollAction action;
  bool repoll_immediately;
  bool operator==(const PollDecision&) const = default;
};

// A command still running is skipped (re-polling at once for the first duplicate unless
// throttled); else it is dispatched when a slot is free (re-polling at once unless throttled);
// else deferred until a later poll.
PollDecision decide_poll_action(bool in_flight, bool has_capacity, bool throttled,
                                std::uint32_t consecutive_duplicates);

}  // namespace velmora::command_poller
