// Calendar views of a wall-clock time point: UTC and the host's local time zone.
#pragma once

#include <chrono>
#include <ctime>

namespace velmora::system {

std::tm to_utc_tm(std::chrono::system_clock::time_point t);
std::tm to_local_tm(std::chrono::system_clock::time_point t);

}  // namespace velmora::system
