#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include "daemon/worker.h"
#include "daemon/worker_platform.h"

namespace velmora::daemon {

void bind_lifetime_to_parent() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

long detail::current_process_id() {
  return static_cast<long>(getpid());
}

}  // namespace velmora::daemon
