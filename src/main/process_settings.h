// Process-wide settings applied once at start-up.
#pragma once

namespace velmora::main {

// Keeps a crashing agent from stopping for a fault dialog or leaving a core file: on Windows the
// process error mode without fault and critical-error boxes, on POSIX a core size limit of 0.
void disable_fault_dialogs();

}  // namespace velmora::main
