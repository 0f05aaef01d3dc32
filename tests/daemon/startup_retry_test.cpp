/*
 * Drives the start-up retry loop with a manual clock and scripted random draws, so pauses are
 * recorded instead of waited out. One test lets three attempts fail before a success and adds up
 * the recorded pauses. The other sets the stop from inside the attempt and checks that neither a
 * pause nor another attempt follows.
 */
#include "daemon/startup_retry.h"

#include <numeric>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"

namespace velmora::daemon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

milliseconds total(const std::vector<milliseconds>& sleeps) {
  return std::accumulate(sleeps.begin(), sleeps.end(), milliseconds(0));
}

TEST(StartupRetry, RetriesWithTheJitteredPollStepsAndLogsEachFailureOnce) {
  struct Case {
    std::uint64_t draw;
    milliseconds slept;
  };
  // A draw of 0 gives each whole step (10, 13, 17 s); the largest takes off half of each.
  for (const Case& c : {Case{0, seconds(40)}, Case{1'000'000, milliseconds(5000 + 6500 + 8500)}}) {
    system::ManualClock clock;
    system::ScriptedRandom random({c.draw});
    const ShutdownFlag stop;
    StartupRetry retry(stop, clock, random);
    const std::vector<std::string> failures = {"no network", "no network", "refused"};
    // Counts failed attempts only: the fourth call finds it equal to the list's size and returns
    // 42 without raising it.
    std::size_t attempts = 0;
    logging::CaptureLogs logs;
    const auto got = retry.until_done<int>("tls", [&]() -> std::expected<int, std::string> {
      if (attempts < failures.size()) {
        return std::unexpected(failures[attempts++]);
      }
      return 42;
    });
    EXPECT_EQ(got, 42);
    EXPECT_EQ(total(clock.sleeps()), c.slept) << c.draw;
    EXPECT_THAT(logs.lines(), ::testing::ElementsAre(
                                  "ERROR no network",
                                  " INFO Start-up step tls succeeded after 3 failed attempts"));
  }
}

TEST(StartupRetry, AStopEndsTheWaitWithoutAnotherAttempt) {
  system::ManualClock clock;
  system::ScriptedRandom random({0});
  const ShutdownFlag stop;
  StartupRetry retry(stop, clock, random);
  int attempts = 0;
  const auto got = retry.until_done<int>("identity", [&]() -> std::expected<int, std::string> {
    ++attempts;
    // The stop is set before the failure is returned, so the loop meets it ahead of its first
    // pause. That is why the result is empty and no sleep is recorded.
    stop.set();
    return std::unexpected("no metadata");
  });
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace velmora::daemon
