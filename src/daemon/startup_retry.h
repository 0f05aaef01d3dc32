// Start-up steps that can fail for a while: the instance metadata that names the host, the
// commands endpoint's TLS check. A host that boots before its network, or meets a short outage
// as the agent starts, must not lose its agent until someone logs in, so such a step is tried
// again, with the poll back-off's jittered pauses (5 to 10 seconds after the first failure, up to
// 45 to 90 seconds), until it succeeds or the agent is asked to stop. Each step's failure is
// logged at ERROR once; a success after failures is logged at INFO.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "command_poller/poll_policy.h"
#include "daemon/shutdown.h"
#include "system/clock.h"
#include "system/random.h"

namespace velmora::daemon {

class StartupRetry {
 public:
  StartupRetry(const ShutdownFlag& shutdown, system::Clock& clock, system::RandomSource& random)
      : shutdown_(shutdown), clock_(clock), random_(random) {}

  // Runs `attempt` until it gives a value; none once a stop was requested before it did.
  template <typename T>
  std::optional<T> until_done(std::string_view step,
                              const std::function<std::expected<T, std::string>()>& attempt) {
    command_poller::PollBackoff backoff;
    std::uint32_t failures = 0;
    while (!shutdown_.is_set()) {
      const auto started = clock_.now();
      auto result = attempt();
      if (result) {
        succeeded(step, failures);
        return std::move(*result);
      }
      ++failures;
      backoff.record_error();
      failed(step, result.error());
      pause(backoff.sleep_duration(clock_.now() - started, random_));
    }
    return std::nullopt;
  }

 private:
  void failed(std::string_view step, const std::string& error);
  void succeeded(std::string_view step, std::uint32_t failures);
  // Sleeps `duration` on the clock, in slices short enough to notice a stop request soon.
  void pause(std::chrono::milliseconds duration);

  ShutdownFlag shutdown_;
  system::Clock& clock_;
  system::RandomSource& random_;
  std::set<std::string, std::less<>> logged_;  // the steps whose failure was logged
};

}  // namespace velmora::daemon
