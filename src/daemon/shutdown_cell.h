// The process-wide cell (SHUTDOWN_FLAG) shared by the portable control routine and the platform
// code that installs it. Internal to the shutdown signalling.
#pragma once

#include <atomic>
#include <mutex>

#include "daemon/shutdown.h"

namespace velmora::daemon::detail {

extern std::atomic<std::atomic<bool>*> g_shutdown_cell;

// Serialises registrations; fill and the filled check happen under it.
std::mutex& registration_mutex();
// Fills the cell once; the flag's shared state is kept alive for the rest of the process.
// REQUIRES: registration_mutex() held and the cell empty.
void fill_shutdown_cell(const ShutdownFlag& flag);
bool shutdown_cell_filled();

}  // namespace velmora::daemon::detail
