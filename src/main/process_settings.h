// Process-wide settings applied once at start-up.
#pragma once

namespace velmora::main {

// Keeps a crashing agent from stopping for a fault dialog or leaving a core file: on Windows the
// process error mode without fault and critical-error boxes, on POSIX a core size limit of 0.
void disable_fault_dialogs();

// A peer that closes a pipe or socket while the agent writes to it makes that write fail instead
// of ending the agent (POSIX: SIGPIPE is caught by a handler that does nothing; a handler, unlike
// ignoring the signal, is not passed on to the scripts and tools the agent starts). Nothing to do
// on Windows.
void survive_broken_pipes();

}  // namespace velmora::main
