// Process facts the worker logs, behind one header per platform.
#pragma once

namespace velmora::daemon::detail {

long current_process_id();

}  // namespace velmora::daemon::detail
