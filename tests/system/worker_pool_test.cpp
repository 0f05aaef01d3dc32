#include "system/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::system {
namespace {

// Lets a test hold tasks until a condition holds. The wait is bounded only so that a broken pool
// fails the test instead of hanging it; no passing run comes near the bound.
class Gate {
 public:
  template <class Ready>
  bool wait(Ready ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), ready);
  }
  template <class Change>
  void update(Change change) {
    {
      const std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST(WorkerPool, ReportsTheLowestFailureWhicheverWorkerMetOneFirst) {
  for (const std::size_t threads : {1u, 2u, 4u}) {
    WorkerPool pool(threads);
    // Twice on one pool: its threads take up the second job as they did the first.
    for (int job = 0; job < 2; ++job) {
      std::vector<std::atomic<int>> runs(200);
      Gate gate;
      bool later_failed = false;
      const auto failed = pool.run(runs.size(), [&](std::size_t, std::size_t i) {
        ++runs[i];
        if (i == 120) {
          gate.update([&] { later_failed = true; });
          return false;
        }
        // With other workers, task 70 fails only after task 120 has: the later failure is met
        // first and must not be the one reported.
        if (i == 70 && threads > 1) {
          EXPECT_TRUE(gate.wait([&] { return later_failed; }));
        }
        return i != 70 && i != 150;
      });
      ASSERT_EQ(failed, std::optional<std::size_t>(70)) << threads;
      for (std::size_t i = 0; i <= 70; ++i) {
        EXPECT_EQ(runs[i], 1) << threads << " " << i;
      }
      if (threads == 1) {
        EXPECT_EQ(runs[71], 0) << "one worker stops where a run in order stops";
      }
    }
  }
}

TEST(WorkerPool, RunsTasksSideBySide) {
  WorkerPool pool(4);
  ASSERT_EQ(pool.size(), 4u);
  Gate gate;
  int inside = 0;
  std::vector<int> workers_seen(4);
  const auto failed = pool.run(4, [&](std::size_t worker, std::size_t) {
    gate.update([&] {
      ++inside;
      ++workers_seen[worker];
    });
    // Each task waits for all four to be inside at once, which only concurrent tasks can be.
    return gate.wait([&] { return inside == 4; });
  });
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_EQ(workers_seen, std::vector<int>(4, 1));
}

// Between `start` and `finish` the other threads work while the caller is free; `finish` then
// answers what `run` would. With no other thread nothing runs before `finish`, in order.
TEST(WorkerPool, StartedTasksRunWhileTheCallerIsElsewhere) {
  WorkerPool pool(2);
  Gate gate;
  int done_elsewhere = 0;
  const WorkerPool::Task task = [&](std::size_t worker, std::size_t index) {
    if (worker != 0) {
      gate.update([&] { ++done_elsewhere; });
    }
    return index != 40;
  };
  pool.start(64, task);
  // The caller is not in the pool now: only another thread can make this true.
  EXPECT_TRUE(gate.wait([&] { return done_elsewhere > 0; }));
  EXPECT_EQ(pool.finish(), 40u);
  EXPECT_EQ(pool.run(8, [](std::size_t, std::size_t) { return true; }), std::nullopt);

  WorkerPool alone(1);
  std::vector<std::size_t> order;
  const WorkerPool::Task record = [&order](std::size_t, std::size_t index) {
    order.push_back(index);
    return true;
  };
  alone.start(3, record);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(alone.finish(), std::nullopt);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

// A pool ended with a job still started waits for what runs and starts nothing more.
TEST(WorkerPool, EndingWithAStartedJobWaitsForItsRunningTasks) {
  std::atomic<int> running{0};
  std::atomic<int> ran{0};
  Gate gate;
  bool entered = false;
  const WorkerPool::Task task = [&](std::size_t, std::size_t) {
    ++running;
    gate.update([&] { entered = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++ran;
    --running;
    return true;
  };
  {
    WorkerPool pool(3);
    pool.start(1000, task);
    ASSERT_TRUE(gate.wait([&] { return entered; }));
  }
  EXPECT_EQ(running.load(), 0);
  EXPECT_LT(ran.load(), 1000);
}

TEST(WorkerCount, ZeroMeansOnePerCoreUpToEight) {
  EXPECT_GE(worker_count(0), 1u);
  EXPECT_LE(worker_count(0), 8u);
  EXPECT_EQ(worker_count(1), 1u);
  EXPECT_EQ(worker_count(12), 12u);
}

}  // namespace
}  // namespace velmora::system
