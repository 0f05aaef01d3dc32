#include "system/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace velmora::system {

namespace {

// More threads than this stop paying off for copies: the disk, not the cores, sets the pace.
constexpr std::size_t kMostDefaultWorkers = 8;
constexpr std::size_t kRunsPerWorker = 8;

}  // namespace

std::size_t worker_count(std::uint32_t configured) {
  if (configured != 0) {
    return configured;
  }
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostDefaultWorkers);
}

struct WorkerPool::Job {
  Job(std::size_t tasks, std::size_t run, const Task* each)
      : count(tasks), run_length(run), task(each) {}

  std::size_t count;
  std::size_t run_length;
  const Task* task;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{std::numeric_limits<std::size_t>::max()};

  void work(std::size_t worker) {
    for (;;) {
      const std::size_t first = next.fetch_add(run_length);
      const std::size_t end = std::min(count, first + run_length);
      for (std::size_t index = first; index < end; ++index) {
        if (index > failed.load()) {
          return;
        }
        if (!(*task)(worker, index)) {
          std::size_t lowest = failed.load();
          while (index < lowest && !failed.compare_exchange_weak(lowest, index)) {
          }
        }
      }
      if (end == count || first >= count) {
        return;
      }
    }
  }
};

WorkerPool::WorkerPool(std::size_t threads) {
  for (std::size_t worker = 1; worker < threads; ++worker) {
    threads_.emplace_back([this, worker] { serve(worker); });
  }
}

WorkerPool::~WorkerPool() {
  if (started_) {
    // A job its caller never finished: nothing more of it starts, and what runs is waited for.
    started_->next.store(started_->count);
    started_->failed.store(0);
    (void)finish();
  }
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void WorkerPool::serve(std::size_t worker) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) {
      return;
    }
    seen = generation_;
    // A job that ended before this thread woke is gone; the next one wakes it again.
    if (job_ == nullptr) {
      continue;
    }
    Job& job = *job_;
    ++busy_;
    lock.unlock();
    job.work(worker);
    lock.lock();
    if (--busy_ == 0) {
      idle_.notify_all();
    }
  }
}

std::optional<std::size_t> WorkerPool::run(std::size_t count, const Task& task) {
  start(count, task);
  return finish();
}

void WorkerPool::start(std::size_t count, const Task& task) {
  // Runs of neighbouring tasks (files of one directory, mostly) go to one worker, so that workers
  // seldom wait on each other in one directory; eight runs a worker keep the last ones short.
  started_ = std::make_unique<Job>(
      count, std::max<std::size_t>(1, count / (size() * kRunsPerWorker)), &task);
  if (!threads_.empty()) {
    {
      const std::lock_guard lock(mutex_);
      job_ = started_.get();
      ++generation_;
    }
    wake_.notify_all();
  }
}

std::optional<std::size_t> WorkerPool::finish() {
  const std::unique_ptr<Job> job = std::move(started_);
  job->work(0);
  if (!threads_.empty()) {
    std::unique_lock lock(mutex_);
    // No thread may take the job up from here on; the ones that did are waited for.
    job_ = nullptr;
    idle_.wait(lock, [&] { return busy_ == 0; });
  }
  const std::size_t failed = job->failed.load();
  if (failed == std::numeric_limits<std::size_t>::max()) {
    return std::nullopt;
  }
  return failed;
}

}  // namespace velmora::system
