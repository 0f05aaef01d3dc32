#include <windows.h>

#include "daemon/worker.h"
#include "daemon/worker_platform.h"

namespace velmora::daemon {

void bind_lifetime_to_parent() {}

long detail::current_process_id() {
  return static_cast<long>(GetCurrentProcessId());
}

}  // namespace velmora::daemon
