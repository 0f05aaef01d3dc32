// Runs a host program (tar, unzip) for the bundle unpacker and collects how it ended.
//
// The program is found on PATH (on Windows: only the system's own tar.exe, by its absolute path;
// no unzip) and started with an argument vector, never through a shell, so bundle paths cannot
// change what runs. Standard input is the null device.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::host_command {

struct ProgramResult {
  int exit_code = 0;  // -1 when the program was ended by a signal
  std::string standard_error;
};

struct ProgramStartError {
  bool not_found = false;  // the program does not exist on PATH
  std::error_code cause;
};

std::expected<ProgramResult, ProgramStartError> run_program(const std::string& program,
                                                            const std::vector<std::string>& args);

}  // namespace velmora::host_command
