// A few threads that share the numbered tasks of one job, for work that many files split well
// (copies of a tree). The outcome of a job is the one a run in order would give: the lowest
// numbered task that failed, whichever thread met a failure first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmora::system {

// The number of threads for `configured` (0: one per core, at most 8); never less than one.
std::size_t worker_count(std::uint32_t configured);

class WorkerPool {
 public:
  // `threads` workers in all, the thread that calls `run` among them: one runs everything on the
  // caller, in order, and starts no thread.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return threads_.size() + 1; }

  // A task is given its worker's number (below `size()`, for per-worker state) and its own
  // number; it answers false when it failed.
  using Task = std::function<bool(std::size_t worker, std::size_t index)>;

  // Runs the tasks 0 to `count` - 1, handing out runs of consecutive numbers in increasing order,
  // each worker running its run in order. Once a task has failed no higher number is started, and
  // every lower one was handed out before it and runs to the end, so the answer, the lowest
  // number that failed, does not depend on timing. Returns when every task started has ended.
  // One job at a time.
  std::optional<std::size_t> run(std::size_t count, const Task& task);

  // `run` in two halves, so that the calling thread can prepare the next job while the other
  // threads work on this one: `start` hands the tasks to the other threads and returns at once
  // (without other threads nothing runs yet); `finish` joins in, waits for the end and answers
  // what `run` would. `task` and everything it uses stay untouched in between.
  void start(std::size_t count, const Task& task);
  std::optional<std::size_t> finish();

 private:
  struct Job;
  void serve(std::size_t worker);

  std::unique_ptr<Job> started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::system
