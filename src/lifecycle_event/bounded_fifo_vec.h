// The in-memory tail of a script run log: the newest lines whose lengths add up to at most
// 2048 bytes, so a failing script's error carries its last output however much it printed.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace velmora::lifecycle_event {

class BoundedFifoVec {
 public:
  static constexpr std::size_t kMaxBytes = 2048;

  // Appends `line`, then drops the oldest lines while the total exceeds kMaxBytes. A line longer
  // than kMaxBytes therefore empties the list, itself included.
  void push(std::string line);

  std::vector<std::string> to_vec() const;
  std::vector<std::string> into_vec() &&;
  std::size_t total_bytes() const { return total_; }

 private:
  std::deque<std::string> lines_;
  std::size_t total_ = 0;
};

}  // namespace velmora::lifecycle_event
