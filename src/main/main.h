// The program's entry point: parses the command line, loads the configuration and dispatches to
// the subcommand. Returns the process exit status.
#pragma once

namespace velmora::main {

int run_main(int argc, char** argv);

}  // namespace velmora::main
