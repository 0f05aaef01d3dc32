/*
 * Runs one cycle after another on the calling thread until the shutdown flag is set, then waits
 * for the command threads. A cycle first runs a command left in the inject directory, if one is
 * configured, then polls once, validates the result and lets `decide_poll_action` choose between
 * skipping, dispatching and deferring. `LoopState` carries the error count and the duplicate count
 * from cycle to cycle. Each path through a cycle ends in a pause or in an immediate return to
 * polling.
 */
#include "command_poller/host_command_poller.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "runtime/crash_recovery.h"
#include "system/secure_files.h"
#include "system/text_file.h"

namespace velmora::command_poller {
namespace fs = std::filesystem;

std::optional<std::string> validate_host_command(const runtime::HostCommand& command,
                                                 std::string_view host_identifier) {
  if (host_identifier.find(command.host_identifier) == std::string_view::npos) {
    return fmt::format("Host Identifier mismatch: {} != {}", host_identifier,
                       command.host_identifier);
  }
  if (command.command_name.empty()) {
    return "Command Name missing";
  }
  return std::nullopt;
}

// The clock is kept by reference and must outlive the poller, while the shared pointers keep their
// objects alive by themselves.
HostCommandPoller::HostCommandPoller(std::shared_ptr<PollingClient> client,
                                     std::shared_ptr<const runtime::HostCommandProcessor> processor,
                                     std::shared_ptr<runtime::DeploymentTracker> tracker,
                                     std::string host_identifier,
                                     std::shared_ptr<std::atomic<bool>> shutdown,
                                     system::Clock& clock)
    : client_(std::move(client)),
      processor_(std::move(processor)),
      tracker_(std::move(tracker)),
      host_identifier_(std::move(host_identifier)),
      shutdown_(std::move(shutdown)),
      clock_(clock) {}

// Without this call the loop looks for no injected command. Like the other setters it writes a
// plain field that the loop reads without a lock, so call it before `start`.
HostCommandPoller& HostCommandPoller::with_inject_dir(fs::path dir) {
  inject_dir_ = std::move(dir);
  return *this;
}

HostCommandPoller& HostCommandPoller::with_poll_interval(std::chrono::milliseconds interval) {
  poll_interval_ = interval;
  return *this;
}

HostCommandPoller& HostCommandPoller::with_shutdown_timeout(std::chrono::milliseconds timeout) {
  shutdown_timeout_ = timeout;
  return *this;
}

// Only the address is stored, so `random` must stay alive for as long as the loop runs.
HostCommandPoller& HostCommandPoller::with_random_source(system::RandomSource& random) {
  random_ = &random;
  return *this;
}

HostCommandPoller& HostCommandPoller::with_stop_wait_observer(StopWaitObserver observer) {
  stop_wait_observer_ = std::move(observer);
  return *this;
}

bool HostCommandPoller::start() {
  logging::info("Starting host command poll loop", {{"host_identifier", host_identifier_},
                                                    {"poll_interval_ms", poll_interval_.count()},
                                                    {"max_concurrent", max_concurrency_}});
  // Recovery runs to its end on this thread before the first poll, so no command from this loop is
  // running yet.
  runtime::recover(*client_, *tracker_);

  // The pool and the loop state belong to this call. Threads still running after the timeout keep
  // their own share of the in-flight state when the pool is destroyed.
  CommandThreadPool pool(max_concurrency_, clock_);
  LoopState state;
  while (!shutdown_->load()) {
    poll_cycle(pool, state);
  }

  logging::info("Polling loop stopped — waiting for in-flight commands");
  const bool finished = pool.wait_for_completion(shutdown_timeout_, stop_wait_observer_);
  logging::info("All command threads finished — shutdown complete");
  return finished;
}

void HostCommandPoller::poll_cycle(CommandThreadPool& pool, LoopState& state) {
  // An injected command runs on this thread, so polling waits for it and it takes no slot in the
  // pool.
  if (inject_dir_) {
    process_injected_command();
  }

  // Measured after the injected command, so only the time of the poll itself is subtracted from
  // the back-off.
  const auto started = clock_.now();
  logging::debug("Calling PollHostCommand:");
  auto polled = client_->poll_host_command(host_identifier_);
  // Used where the service has answered: it clears the error count first, so the next failed poll
  // starts again at the shortest back-off step.
  const auto interval_pause = [&] {
    state.backoff.reset();
    pause(poll_interval_, state.backoff);
  };

  if (!polled) {
    logging::error(fmt::format("Error polling for host commands: {}", polled.error().text()));
    // The error must be recorded before the duration is computed, since a count of zero gives no
    // pause at all.
    state.backoff.record_error();
    pause(state.backoff.sleep_duration(clock_.now() - started, *random_), state.backoff);
    return;
  }
  // The outer value says that the poll succeeded, the inner one whether there was a command. An
  // idle answer also ends a run of duplicates.
  if (!*polled) {
    logging::debug("PollHostCommand: Host Command = nil");
    state.consecutive_duplicates = 0;
    interval_pause();
    return;
  }

  runtime::HostCommand& command = **polled;
  logging::debug(fmt::format(
      "PollHostCommand: Host Identifier = {}; Host Command Identifier = {}; Deployment Execution "
      "ID = {}; Command Name = {}",
      command.host_identifier, command.host_command_identifier, command.deployment_execution_id,
      command.command_name));
  // A refused command is only logged and dropped, with nothing reported to the service from here.
  // The pause keeps a repeated delivery of it from turning into a busy loop.
  if (auto problem = validate_host_command(command, host_identifier_)) {
    logging::error(fmt::format("Invalid host command: {}", *problem));
    state.consecutive_duplicates = 0;
    interval_pause();
    return;
  }

  const bool in_flight = pool.is_in_flight(command.host_command_identifier);
  // Counts deliveries of commands that are still running. The first gives 1 and re-polls at once
  // unless throttled; a second in a row gives 2 and waits for the poll interval. A command that is
  // not in flight sets it back to 0.
  state.consecutive_duplicates = in_flight ? state.consecutive_duplicates + 1 : 0;
  const bool throttled = client_->is_throttled();
  const PollDecision decision =
      decide_poll_action(in_flight, pool.has_capacity(), throttled, state.consecutive_duplicates);
  switch (decision.action) {
    case PollAction::SkipDuplicate:
      logging::debug("Command already in flight, skipping re-delivery",
                     {{"command_name", command.command_name},
                      {"consecutive_dedup_skips", state.consecutive_duplicates},
                      {"repoll", decision.repoll_immediately}});
      if (decision.repoll_immediately) {
        state.backoff.reset();
      } else {
        interval_pause();
      }
      return;
    case PollAction::Dispatch:
      // `command` refers into `polled` and is moved from here, so it must not be read after this
      // line.
      pool.spawn(processor_, std::move(command));
      if (decision.repoll_immediately) {
        logging::debug("Command dispatched, re-polling immediately");
        state.backoff.reset();
      } else {
        logging::debug("Command dispatched but throttle gate is open, sleeping");
        interval_pause();
      }
      return;
    // The command is not stored, so it runs only if a later poll delivers it again.
    case PollAction::Defer:
      logging::warn("All command slots busy, deferring command",
                    {{"max_concurrent", max_concurrency_}});
      interval_pause();
      return;
  }
}

void HostCommandPoller::process_injected_command() {
  const fs::path path = *inject_dir_ / kInjectedCommandFile;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return;
  }
  // An unreadable file stays where it is; a readable one is consumed even when it is not a
  // command, so a broken file is not retried forever.
  auto text = system::read_text_file(path);
  if (!text) {
    return;
  }
  // Removed before it runs, so a command that fails or throws is not picked up again by the next
  // cycle.
  fs::remove(path, ec);
  // Text that does not parse as a command ends here, and no response file is written.
  auto command = runtime::HostCommand::from_json(*text);
  if (!command) {
    return;
  }
  logging::info("Processing injected command", {{"command_name", command->command_name}});
  // Success is assumed and replaced on either kind of failure. Error text may hold bytes that are
  // not UTF-8; the `replace` handler substitutes them when the response is written, where the
  // default handler would throw.
  nlohmann::json response{{"ok", true}};
  // As on a command thread, an exception ends this command only, never the agent.
  try {
    if (auto processed = processor_->process(*command); !processed) {
      response = {{"error", processed.error().text()}, {"ok", false}};
    }
  } catch (const std::exception& e) {
    logging::error(fmt::format("Command processing failed: {}", e.what()));
    response = {{"error", e.what()}, {"ok", false}};
  }
  // The operator reads the answer when it is there; a failed write has no one to tell.
  (void)system::write_file_secure(
      *inject_dir_ / kInjectedResponseFile,
      response.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void HostCommandPoller::pause(std::chrono::milliseconds duration, const PollBackoff& backoff) {
  // A back-off already used up by a slow poll arrives here as zero and causes neither a log line
  // nor a sleep.
  if (duration <= std::chrono::milliseconds::zero()) {
    return;
  }
  logging::debug("Sleeping", {{"sleep_secs",
                               std::chrono::duration_cast<std::chrono::seconds>(duration).count()},
                              {"error_count", backoff.error_count()}});
  clock_.sleep_for(duration);
}

}  // namespace velmora::command_poller
