#include "command_poller/poll_policy.h"

#include <gtest/gtest.h>

namespace velmora::command_poller {
namespace {
using namespace std::chrono_literals;

TEST(PollBackoff, PausesFollowTheTableShortenedByThePollTime) {
  PollBackoff backoff;
  EXPECT_EQ(backoff.sleep_duration(0s), 0s);
  const std::int64_t table[] = {10, 13, 17, 21, 27, 34, 44, 56, 71, 90};
  for (std::int64_t expected : table) {
    backoff.record_error();
    EXPECT_EQ(backoff.sleep_duration(0s).count(), expected) << backoff.error_count();
    // Part of a second spent polling counts as a whole second.
    EXPECT_EQ(backoff.sleep_duration(1500ms).count(), expected - 2) << backoff.error_count();
  }
  backoff.record_error();
  EXPECT_EQ(backoff.error_count(), 10U);
  EXPECT_EQ(backoff.sleep_duration(2s), 88s);
  EXPECT_EQ(backoff.sleep_duration(90s), 0s);
  EXPECT_EQ(backoff.sleep_duration(300s), 0s);
  backoff.reset();
  EXPECT_EQ(backoff.sleep_duration(0s), 0s);
}

TEST(DecidePollAction, FirstMatchingRowWins) {
  struct Case {
    bool in_flight, has_capacity, throttled;
    std::uint32_t duplicates;
    PollDecision decision;
  };
  for (const Case& c : {
           Case{true, true, false, 1, {PollAction::SkipDuplicate, true}},
           Case{true, false, false, 1, {PollAction::SkipDuplicate, true}},
           Case{true, true, false, 2, {PollAction::SkipDuplicate, false}},
           Case{true, true, true, 1, {PollAction::SkipDuplicate, false}},
           Case{false, true, false, 0, {PollAction::Dispatch, true}},
           Case{false, true, true, 0, {PollAction::Dispatch, false}},
           Case{false, false, false, 0, {PollAction::Defer, false}},
           Case{false, false, true, 0, {PollAction::Defer, false}},
       }) {
    EXPECT_EQ(decide_poll_action(c.in_flight, c.has_capacity, c.throttled, c.duplicates),
              c.decision)
        << c.in_flight << c.has_capacity << c.throttled << c.duplicates;
  }
}

}  // namespace
}  // namespace velmora::command_poller
