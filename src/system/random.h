// Uniform draws that spread waits: back-off and retry jitter.
//
// Production code takes a `RandomSource&` wherever a jittered wait is behaviour, so tests pass a
// fixed source and assert on exact pauses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velmora::system {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform in [0, bound). REQUIRES: bound > 0.
  virtual std::uint64_t below(std::uint64_t bound) = 0;
};

// The operating system's random source; draws 0 when it fails. Thread-safe.
RandomSource& os_random();

// A source that returns the given draws in turn, the last one for ever after, each reduced to at
// most bound - 1; every bound asked for is recorded. Thread-safe.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint64_t> draws);
  std::uint64_t below(std::uint64_t bound) override;
  std::vector<std::uint64_t> bounds() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::uint64_t> draws_;
  std::size_t next_ = 0;
  std::vector<std::uint64_t> bounds_;
};

}  // namespace velmora::system
