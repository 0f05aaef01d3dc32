/*
 * Keeps a running byte total beside a queue of lines, so push can evict from the front without
 * adding up every retained line again.
 */
#include "lifecycle_event/bounded_fifo_vec.h"

#include <iterator>
#include <utility>

namespace velmora::lifecycle_event {

void BoundedFifoVec::push(std::string line) {
  total_ += line.size();
  lines_.push_back(std::move(line));
  while (total_ > kMaxBytes && !lines_.empty()) {
    total_ -= lines_.front().size();
    lines_.pop_front();
  }
}

std::vector<std::string> BoundedFifoVec::to_vec() const {
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

std::vector<std::string> BoundedFifoVec::into_vec() && {
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()),
                               std::make_move_iterator(lines_.end()));
  // Moving out leaves emptied strings queued, so the queue and the total are reset together to
  // stay in step.
  lines_.clear();
  total_ = 0;
  return out;
}

}  // namespace velmora::lifecycle_event
