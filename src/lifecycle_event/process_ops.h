// Ending a script's process group, while the agent runs it and after a crash left it behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::lifecycle_event {

// The two below take the process id the platform gave at start (none when it gave none);
// failures are logged as warnings and otherwise ignored.

// Asks the process group to end (SIGTERM to the group; on Windows, terminates the script's job).
void kill_process_group(std::optional<std::uint32_t> pid);

// Ends the process group without asking (SIGKILL to the group; on Windows, terminates the
// script's job).
void force_kill_process_group(std::optional<std::uint32_t> pid);

// What tells the process group that the running script `pid` leads from any later group that
// reuses its number: on Linux the group, its session, the leader's start time and the boot it
// started in. A later agent, after a crash, hands it to `end_recorded_process_group`. Printable
// ASCII without spaces; none when the leader is already gone or, on Windows, which keeps no
// record.
std::optional<std::string> process_group_record(std::uint32_t pid);

enum class RecordedGroupEnd {
  Ended,    // what was left of the group was killed
  Gone,     // nothing of the group runs any more (or the platform keeps no record)
  NotOurs,  // the number now belongs to someone else, or the record cannot be read: untouched
};

// Kills (SIGKILL) whatever still runs in the group `record` names. A number taken over by
// someone else is never signalled: the group is left alone when the host has restarted since,
// when any member is in another session or started before the recorded leader, or when the
// leader's number now names a process with another start time.
RecordedGroupEnd end_recorded_process_group(std::string_view record);

}  // namespace velmora::lifecycle_event
