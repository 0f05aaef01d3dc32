/*
 * Checks the default hook mapping, then runs worker start-up up to the point where polling would
 * begin. Each start-up test feeds run() a configuration rooted in a temporary directory. A broken
 * credentials file must end the run with an error, while an endpoint that cannot be reached must
 * be retried. The retry test ends because its clock holds a copy of the stop flag given to run()
 * and sets it after enough slept time.
 */
#include "daemon/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/agent_config.h"
#include "logging/log.h"
#include "support/temp_dir.h"
#include "system/clock.h"
#include "system/random.h"

namespace velmora::daemon {
namespace {

TEST(DefaultHookMapping, EveryLifecycleEventRunsItself) {
  const auto mapping = default_hook_mapping();
  EXPECT_EQ(mapping.size(), 9U);
  for (const auto& [name, events] : mapping) {
    EXPECT_EQ(events, std::vector<std::string>{name});
  }
  for (const char* own : {"DownloadBundle", "Install", "UpdateDeploymentAgent"}) {
    EXPECT_FALSE(mapping.contains(own)) << own;
  }
}

class WorkerStartTest : public ::testing::Test {
 protected:
  // The tests rely on nothing listening on loopback port 9, so a connection attempt fails without
  // leaving the machine.
  config::AgentConfig make_config(std::string_view onprem) {
    config::AgentConfig config = config::AgentConfig::defaults();
    config.on_premises_config_file = tmp_.write("conf.onpremises.yml", onprem);
    config.root_dir = tmp_.path();
    config.pid_dir = tmp_.path();
    config.deploy_control_endpoint = "http://127.0.0.1:9";
    return config;
  }

  velmora::testing::TempDir tmp_;
};

// A manual clock that requests the stop once `limit` has been slept.
class StopAfterSleeping final : public system::Clock {
 public:
  StopAfterSleeping(ShutdownFlag stop, std::chrono::milliseconds limit)
      : stop_(std::move(stop)), limit_(limit) {}
  std::chrono::steady_clock::time_point now() const override { return clock_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return clock_.wall_now(); }
  // The pause is counted in full before the limit is compared, so the call that reaches the limit
  // is also the one that sets the stop.
  void sleep_for(std::chrono::milliseconds d) override {
    clock_.sleep_for(d);
    slept_ += d;
    if (slept_ >= limit_) {
      stop_.set();
    }
  }
  std::chrono::milliseconds slept() const { return slept_; }

 private:
  system::ManualClock clock_;
  ShutdownFlag stop_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds slept_{0};
};

TEST_F(WorkerStartTest, ABrokenOnPremisesFileEndsTheRunWithItsReason) {
  logging::CaptureLogs logs;
  // The unclosed bracket makes the file invalid YAML. This failure has to return as an error and
  // not enter the retry loop, since nothing here would ever set the stop.
  const auto ran = run(ShutdownFlag(), make_config("region: [unclosed"));
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(ran.error().starts_with("Worker failed to resolve credentials: ")) << ran.error();
  EXPECT_TRUE(logs.contains(ran.error()));
  EXPECT_FALSE(logs.contains("entering polling loop"));
}

TEST_F(WorkerStartTest, AnUnreachableEndpointIsTriedAgainUntilAStopLoggingItOnce) {
  const ShutdownFlag stop;
  StopAfterSleeping clock(stop, std::chrono::minutes(2));
  system::ScriptedRandom random({0});
  logging::CaptureLogs logs;
  const auto ran = run(stop,
                       make_config("region: us-east-1\niam_user_qrn: qrn:ulvax:iam::1:user/u\n"
                                   "ulvax_access_key_id: AK\nulvax_secret_access_key: SK\n"),
                       {}, clock, random);
  // A stop during start-up is a normal end, so run() returns a value and not the last connection
  // error.
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, WorkerExit::Finished);
  EXPECT_EQ(std::ranges::count_if(logs.lines(),
                                  [](const std::string& line) {
                                    return line.find(
                                               "SSL validation failed for endpoint "
                                               "http://127.0.0.1:9: ") != std::string::npos;
                                  }),
            1);
  // Pauses of 10, 13, 17, 21 and 27 seconds, and the stop during the sixth.
  EXPECT_EQ(clock.slept(), std::chrono::minutes(2));
  EXPECT_FALSE(logs.contains("entering polling loop"));
}

}  // namespace
}  // namespace velmora::daemon
