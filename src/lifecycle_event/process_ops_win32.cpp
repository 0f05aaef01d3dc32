#include <windows.h>

#include "lifecycle_event/process_ops.h"
#include "logging/log.h"

namespace velmora::lifecycle_event {
namespace {

// Only the script's own process ends: Windows has no group-wide termination here.
void terminate(std::optional<std::uint32_t> pid, std::string_view zero_warning) {
  if (!pid) {
    return;
  }
  if (*pid == 0) {
    logging::warn(zero_warning);
    return;
  }
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*pid));
  if (process == nullptr) {
    return;
  }
  if (!::TerminateProcess(process, 1)) {
    logging::warn("TerminateProcess failed", {{"pid", *pid}});
  }
  ::CloseHandle(process);
}

}  // namespace

void kill_process_group(std::optional<std::uint32_t> pid) {
  terminate(pid, "Refusing to signal process group 0 (would kill own group)");
}

void force_kill_process_group(std::optional<std::uint32_t> pid) {
  terminate(pid, "Refusing to SIGKILL process group 0 (would kill own group)");
}

// A script's processes here are not grouped in a way a later agent could find again.
std::optional<std::string> process_group_record(std::uint32_t) {
  return std::nullopt;
}

RecordedGroupEnd end_recorded_process_group(std::string_view) {
  return RecordedGroupEnd::Gone;
}

}  // namespace velmora::lifecycle_event
