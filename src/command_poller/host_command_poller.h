// The agent's main loop: crash recovery first, then poll the commands service for this host's
// next command, check it, and hand it to a bounded pool of command threads.
//
// It re-polls at once after a dispatch so a deployment's consecutive commands follow each other
// without delay, pauses for the poll interval when idle, backs off after failed polls (up to 90
// seconds, jittered), and never starts a command twice while it still runs. The shutdown flag is
// read between poll cycles only: a pause in progress always runs to its end. At shutdown it waits
// up to the shutdown timeout for running commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "command_poller/command_thread_pool.h"
#include "command_poller/poll_policy.h"
#include "command_poller/polling_client.h"
#include "runtime/command_processor.h"
#include "runtime/deployment_tracker.h"
#include "system/clock.h"
#include "system/random.h"

namespace velmora::command_poller {

inline constexpr std::string_view kInjectedCommandFile = ".injected-command.json";
inline constexpr std::string_view kInjectedResponseFile = ".injected-response.json";

class HostCommandPoller {
 public:
  static constexpr std::size_t kMaxConcurrency = 16;

  // `shutdown` is the poller's own flag; the worker's bridge thread sets it.
  HostCommandPoller(std::shared_ptr<PollingClient> client,
                    std::shared_ptr<const runtime::HostCommandProcessor> processor,
                    std::shared_ptr<runtime::DeploymentTracker> tracker,
                    std::string host_identifier, std::shared_ptr<std::atomic<bool>> shutdown,
                    system::Clock& clock = system::system_clock());

  HostCommandPoller& with_inject_dir(std::filesystem::path dir);
  HostCommandPoller& with_poll_interval(std::chrono::milliseconds interval);
  HostCommandPoller& with_shutdown_timeout(std::chrono::milliseconds timeout);
  // Draws the jitter of the back-off after failed polls (the operating system's by default).
  HostCommandPoller& with_random_source(system::RandomSource& random);
  // Hears the time left while the stopped loop waits for running commands.
  HostCommandPoller& with_stop_wait_observer(StopWaitObserver observer);

  // Runs the loop on the calling thread until shutdown; returns when running commands have
  // finished (true) or the shutdown timeout has passed with commands still running (false).
  // Call once.
  bool start();

 private:
  struct LoopState {
    std::uint32_t consecutive_duplicates = 0;
    PollBackoff backoff;
  };

  void poll_cycle(CommandThreadPool& pool, LoopState& state);
  void process_injected_command();
  void pause(std::chrono::milliseconds duration, const PollBackoff& backoff);

  std::shared_ptr<PollingClient> client_;
  std::shared_ptr<const runtime::HostCommandProcessor> processor_;
  std::shared_ptr<runtime::DeploymentTracker> tracker_;
  std::string host_identifier_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  system::Clock& clock_;
  system::RandomSource* random_ = &system::os_random();
  std::optional<std::filesystem::path> inject_dir_;
  std::chrono::milliseconds poll_interval_{std::chrono::seconds(1)};
  std::chrono::milliseconds shutdown_timeout_{std::chrono::seconds(7200)};
  std::size_t max_concurrency_ = kMaxConcurrency;
  StopWaitObserver stop_wait_observer_;
};

// The reason a polled command is dropped, or none when it may run on this host.
std::optional<std::string> validate_host_command(const runtime::HostCommand& command,
                                                 std::string_view host_identifier);

}  // namespace velmora::command_poller
