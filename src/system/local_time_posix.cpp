/*
 * Breaks a time point into calendar fields of whole seconds, through the reentrant C calls, so
 * that threads share no static result.
 */
#include "system/local_time.h"

namespace velmora::system {

std::tm to_utc_tm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  gmtime_r(&secs, &out);
  return out;
}

std::tm to_local_tm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

}  // namespace velmora::system
