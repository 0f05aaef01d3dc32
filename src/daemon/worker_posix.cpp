/*
 * Registers the parent-death signal through `prctl`, a Linux-specific call.
 */
#include <sys/prctl.h>

#include <csignal>

#include "daemon/worker.h"

namespace velmora::daemon {

void bind_lifetime_to_parent() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

}  // namespace velmora::daemon
