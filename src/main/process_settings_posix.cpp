#include <sys/resource.h>

#include "main/process_settings.h"

namespace velmora::main {

void disable_fault_dialogs() {
  const rlimit none{0, 0};
  // Failure leaves the inherited limit; there is nobody to report it to this early.
  static_cast<void>(setrlimit(RLIMIT_CORE, &none));
}

}  // namespace velmora::main
