/*
 * Applies the start-up settings on Windows, where only the error mode needs a call.
 */
#include <windows.h>

#include "main/process_settings.h"

namespace velmora::main {

void disable_fault_dialogs() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void survive_broken_pipes() {}

}  // namespace velmora::main
