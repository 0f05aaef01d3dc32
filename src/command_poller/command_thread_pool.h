// The bounded set of command threads: at most `capacity` host commands run at once, and a host
// command identifier that is still running is known, so the poller never starts it twice.
//
// The in-flight set is guarded by one mutex taken only briefly; `active` is atomic. A command
// thread's `InFlightGuard` removes its identifier and then decrements `active` when the thread
// ends, normally or by unwinding. Threads are detached; `wait_for_completion` only waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "runtime/command_processor.h"
#include "system/clock.h"

namespace velmora::command_poller {

// Told the time left while the agent waits for its running commands after a stop.
using StopWaitObserver = std::function<void(std::chrono::milliseconds remaining)>;

struct InFlightState {
  std::mutex mu;
  std::set<std::string> in_flight;
  std::atomic<std::size_t> active{0};
};

class InFlightGuard {
 public:
  InFlightGuard(std::shared_ptr<InFlightState> state, std::string host_command_identifier);
  ~InFlightGuard();
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  std::shared_ptr<InFlightState> state_;
  std::string host_command_identifier_;
};

class CommandThreadPool {
 public:
  explicit CommandThreadPool(std::size_t capacity, system::Clock& clock = system::system_clock());

  bool has_capacity() const;
  bool is_in_flight(const std::string& host_command_identifier) const;
  std::size_t active() const;

  // Runs `process` for the command on a new thread; a failure to create the thread is fatal.
  void spawn(std::shared_ptr<const runtime::HostCommandProcessor> processor,
             runtime::HostCommand command);

  // Returns true once no command runs, or false after `timeout` with a warning naming how many
  // still do. While commands run, `on_wait` (when set) hears the time left at the start and then
  // every `kWaitReportInterval`, so a service manager can be told that the stop is progressing.
  bool wait_for_completion(std::chrono::milliseconds timeout, const StopWaitObserver& on_wait = {});
  static constexpr std::chrono::seconds kWaitReportInterval{10};

 private:
  std::shared_ptr<InFlightState> state_ = std::make_shared<InFlightState>();
  std::size_t capacity_;
  system::Clock& clock_;
};

}  // namespace velmora::command_poller
