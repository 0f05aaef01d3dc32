/*
 * Satisfies the shared declaration on Windows, so callers need no platform check.
 */
#include "daemon/worker.h"

namespace velmora::daemon {

void bind_lifetime_to_parent() {}

}  // namespace velmora::daemon
