#include <sys/resource.h>

#include <csignal>

#include "main/process_settings.h"

namespace velmora::main {
namespace {

extern "C" void on_broken_pipe(int) {}

}  // namespace

void disable_fault_dialogs() {
  const rlimit none{0, 0};
  // Failure leaves the inherited limit; there is nobody to report it to this early.
  static_cast<void>(setrlimit(RLIMIT_CORE, &none));
}

void survive_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Failure leaves the default; there is nobody to report it to this early.
  static_cast<void>(sigaction(SIGPIPE, &action, nullptr));
}

}  // namespace velmora::main
