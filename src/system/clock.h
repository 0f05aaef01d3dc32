// The clock that retries, back-off and throttling wait on.
//
// Production code takes a `Clock&` wherever waiting is behaviour, so tests pass a `ManualClock`
// and a 90-second back-off takes no real time. Wall-clock dates (log rotation, file names) are a
// separate concern: `wall_now()` is here too so that the same injected clock can move both.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace velmora::system {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The real clock. Thread-safe.
Clock& system_clock();

// A clock that only moves when told to or when something sleeps on it; every sleep is recorded
// so tests can assert on the exact pauses. Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(std::chrono::milliseconds d) override;  // advances time by `d`, records it

  void advance(std::chrono::milliseconds d);
  void set_wall(std::chrono::system_clock::time_point t);
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point wall_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace velmora::system
