// Crash recovery: a host command still recorded as in flight when the agent starts was cut short
// by a crash or restart; it is reported to the service as failed so the service stops waiting.
#pragma once

#include "runtime/command_service_client.h"
#include "runtime/deployment_tracker.h"

namespace velmora::runtime {

inline constexpr std::string_view kRestartFailureMessage =
    "Failing in-progress lifecycle event after an agent restart.";

// Reports every record, newest first, and removes it: with the outcome it recorded, or else as
// "Failed" with error code 7 (that outcome is recorded first, so that a repeat after a crash in
// between sends the same). What is
// left of the hook script a record names is killed first, unless its process group number now
// belongs to someone else. A record that cannot be read, or whose report fails, does not stop
// the others: an unreadable record is left to the stale cleanup, a record whose report failed
// stays for the next start, except when the service refuses it with a client error (it will
// never accept it), which removes it. Never fails: everything is logged.
void recover(CommandServiceClient& client, DeploymentTracker& tracker);

}  // namespace velmora::runtime
