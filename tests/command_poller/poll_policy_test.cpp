/*
 * Checks how long the poller pauses after errors and what it does with a polled command. The pause
 * comes from an error count, the time the poll took and a random draw, which is scripted here so
 * that the expected pauses are exact. The decision is checked as a table of inputs and outcomes.
 */
#include "command_poller/poll_policy.h"

#include <vector>

#include <gtest/gtest.h>

namespace velmora::command_poller {
namespace {
using namespace std::chrono_literals;

TEST(PollBackoff, LongestPausesFollowTheTableShortenedByThePollTime) {
  system::ScriptedRandom random({0});
  PollBackoff backoff;
  EXPECT_EQ(backoff.sleep_duration(0s, random), 0ms);
  // Seconds for one to ten errors. After three errors a 1500 ms poll leaves 17 s - 1.5 s = 15.5 s.
  const std::int64_t table[] = {10, 13, 17, 21, 27, 34, 44, 56, 71, 90};
  for (std::int64_t expected : table) {
    backoff.record_error();
    EXPECT_EQ(backoff.sleep_duration(0s, random), std::chrono::seconds(expected))
        << backoff.error_count();
    EXPECT_EQ(backoff.sleep_duration(1500ms, random), std::chrono::seconds(expected) - 1500ms)
        << backoff.error_count();
  }
  // An eleventh error leaves the count at 10 and the step at 90 s. A poll that took the whole step
  // or longer gives 0, not a negative pause.
  backoff.record_error();
  EXPECT_EQ(backoff.error_count(), 10U);
  EXPECT_EQ(backoff.sleep_duration(2s, random), 88s);
  EXPECT_EQ(backoff.sleep_duration(90s, random), 0ms);
  EXPECT_EQ(backoff.sleep_duration(300s, random), 0ms);
  backoff.reset();
  EXPECT_EQ(backoff.sleep_duration(0s, random), 0ms);
}

TEST(PollBackoff, JitterSpansHalfTheStepToTheWholeStep) {
  PollBackoff backoff;
  backoff.record_error();  // 10 s step
  struct Case {
    std::uint64_t draw;
    std::chrono::milliseconds pause;
  };
  for (const Case& c :
       {Case{0, 10s}, Case{1, 9999ms}, Case{3217, 6783ms}, Case{5000, 5s}, Case{~0ULL, 5s}}) {
    system::ScriptedRandom random({c.draw});
    EXPECT_EQ(backoff.sleep_duration(0s, random), c.pause) << c.draw;
    // The bound is half the step in milliseconds plus one, so 5000 itself can be drawn. A draw of
    // 3217 gives 10000 - 3217 = 6783 ms.
    EXPECT_EQ(random.bounds(), std::vector<std::uint64_t>{5001}) << c.draw;
  }
  for (int i = 0; i < 20; ++i) {
    backoff.record_error();
  }
  system::ScriptedRandom highest({~0ULL});
  EXPECT_EQ(backoff.sleep_duration(0s, highest), 45s);
  EXPECT_EQ(backoff.sleep_duration(44s, highest), 1s);
  EXPECT_EQ(backoff.sleep_duration(45s, highest), 0ms);
}

TEST(DecidePollAction, FirstMatchingRowWins) {
  struct Case {
    bool in_flight, has_capacity, throttled;
    std::uint32_t duplicates;
    PollDecision decision;
  };
  for (const Case& c : {
           // A command in flight is skipped even without capacity. Its flag is true only for the
           // first duplicate while not throttled.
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
