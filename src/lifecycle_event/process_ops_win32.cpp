#include "lifecycle_event/process_ops.h"

// Ending a running script's job lives with the job, in script_process_win32.cpp.

namespace velmora::lifecycle_event {

// A script's job is not something a later agent could find again.
std::optional<std::string> process_group_record(std::uint32_t) {
  return std::nullopt;
}

RecordedGroupEnd end_recorded_process_group(std::string_view) {
  return RecordedGroupEnd::Gone;
}

}  // namespace velmora::lifecycle_event
