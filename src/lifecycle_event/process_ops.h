// Ending a script's process group. Both take the process id the platform gave at start (none
// when it gave none); failures are logged as warnings and otherwise ignored.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::lifecycle_event {

// Asks the process group to end (SIGTERM to the group; on Windows, terminates the process).
void kill_process_group(std::optional<std::uint32_t> pid);

// Ends the process group without asking (SIGKILL to the group; on Windows, terminates the
// process).
void force_kill_process_group(std::optional<std::uint32_t> pid);

}  // namespace velmora::lifecycle_event
