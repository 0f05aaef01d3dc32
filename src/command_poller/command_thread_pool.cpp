/*
 * Claims a slot and an identifier on the calling thread, then moves the command, the processor and
 * a guard into a detached thread whose end releases both. Pool and guards share one state object
 * through `shared_ptr`, so a thread that outlives the pool still has valid state to update.
 * Callers ask `is_in_flight` and `has_capacity` before `spawn`, which checks neither.
 */
#include "command_poller/command_thread_pool.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"

namespace velmora::command_poller {

InFlightGuard::InFlightGuard(std::shared_ptr<InFlightState> state,
                             std::string host_command_identifier)
    : state_(std::move(state)), host_command_identifier_(std::move(host_command_identifier)) {}

InFlightGuard::~InFlightGuard() {
  {
    // The identifier goes before the count drops, so a count of zero means that no finished thread
    // still has an entry to remove.
    std::lock_guard lock(state_->mu);
    state_->in_flight.erase(host_command_identifier_);
  }
  state_->active.fetch_sub(1);
}

CommandThreadPool::CommandThreadPool(std::size_t capacity, system::Clock& clock)
    : capacity_(capacity), clock_(clock) {}

bool CommandThreadPool::has_capacity() const {
  return state_->active.load() < capacity_;
}

bool CommandThreadPool::is_in_flight(const std::string& host_command_identifier) const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight.contains(host_command_identifier);
}

std::size_t CommandThreadPool::active() const {
  return state_->active.load();
}

void CommandThreadPool::spawn(std::shared_ptr<const runtime::HostCommandProcessor> processor,
                              runtime::HostCommand command) {
  // Counted before the thread exists, so the caller's next `has_capacity` already sees this
  // command.
  state_->active.fetch_add(1);
  {
    std::lock_guard lock(state_->mu);
    state_->in_flight.insert(command.host_command_identifier);
  }
  // The guard copies the identifier before `command` is moved into the closure. It sits behind a
  // `unique_ptr` because it can't be copied or moved itself.
  auto guard = std::make_unique<InFlightGuard>(state_, command.host_command_identifier);
  try {
    std::thread([processor = std::move(processor), command = std::move(command),
                 guard = std::move(guard)] {
      // An exception escaping a command must end only this command, not the agent.
      try {
        auto processed = processor->process(command);
        if (!processed) {
          logging::error(fmt::format("Command processing failed: {}", processed.error().text()));
        }
      } catch (const std::exception& e) {
        logging::error(fmt::format("Command processing failed: {}", e.what()));
      }
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

bool CommandThreadPool::wait_for_completion(std::chrono::milliseconds timeout,
                                            const StopWaitObserver& on_wait) {
  const auto deadline = clock_.now() + timeout;
  auto next_report = clock_.now();
  for (;;) {
    // The count is read before the deadline, so an idle pool returns true even with a zero
    // timeout.
    const std::size_t remaining = state_->active.load();
    if (remaining == 0) {
      return true;
    }
    const auto now = clock_.now();
    if (now >= deadline) {
      logging::warn(fmt::format("Shutdown timeout reached, {} commands still in flight", remaining),
                    {{"remaining", remaining}});
      return false;
    }
    if (on_wait && now >= next_report) {
      on_wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      next_report = now + kWaitReportInterval;
    }
    clock_.sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace velmora::command_poller
