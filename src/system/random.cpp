#include "system/random.h"

#include <algorithm>
#include <exception>
#include <random>
#include <utility>

namespace velmora::system {
namespace {

class OsRandom final : public RandomSource {
 public:
  std::uint64_t below(std::uint64_t bound) override {
    // A fresh device per draw: draws are rare (one per failed poll or throttled call) and no
    // state is shared between threads.
    try {
      std::random_device source;
      std::uniform_int_distribution<std::uint64_t> pick(0, bound - 1);
      return pick(source);
    } catch (const std::exception&) {
      return 0;
    }
  }
};

}  // namespace

RandomSource& os_random() {
  static OsRandom source;
  return source;
}

ScriptedRandom::ScriptedRandom(std::vector<std::uint64_t> draws) : draws_(std::move(draws)) {}

std::uint64_t ScriptedRandom::below(std::uint64_t bound) {
  std::lock_guard lock(mu_);
  bounds_.push_back(bound);
  const std::uint64_t draw = draws_.empty() ? 0 : draws_[std::min(next_, draws_.size() - 1)];
  ++next_;
  return std::min(draw, bound - 1);
}

std::vector<std::uint64_t> ScriptedRandom::bounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}

}  // namespace velmora::system
