#include <windows.h>

#include <thread>

#include "host_command/unpack_process.h"
#include "system/launch.h"

namespace velmora::host_command {
namespace {

ProgramStartError start_error(std::error_code ec) {
  const auto code = static_cast<DWORD>(ec.value());
  return ProgramStartError{ec.category() == std::system_category() &&
                               (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND),
                           ec};
}

void drain(HANDLE pipe, std::string* into) {
  char buf[16384];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (into != nullptr) {
      into->append(buf, n);
    }
  }
}

}  // namespace

std::expected<ProgramResult, ProgramStartError> run_program(const std::string& program,
                                                            const std::vector<std::string>& args) {
  // Only Windows' own tar, from the system folder: a tar.exe or unzip.exe anywhere else (the
  // agent's folder, the current directory, PATH) may have been put there by anyone. Windows has
  // no unzip; the built-in reader takes zips.
  if (program != "tar") {
    return std::unexpected(
        ProgramStartError{true, std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())});
  }
  auto out = system::create_pipe();
  if (!out) {
    return std::unexpected(start_error(out.error()));
  }
  auto err = system::create_pipe();
  if (!err) {
    return std::unexpected(start_error(err.error()));
  }
  auto null_in = system::open_null_input();
  if (!null_in) {
    return std::unexpected(start_error(null_in.error()));
  }
  system::LaunchOptions options;
  options.program = system::system32_program(L"tar.exe");
  options.args = args;
  options.standard_input = null_in->get();
  options.standard_output = out->write.get();
  options.standard_error = err->write.get();
  auto launched = system::launch(options);
  out->write.reset();
  err->write.reset();
  if (!launched) {
    return std::unexpected(start_error(launched.error()));
  }
  ProgramResult result;
  // Both pipes are drained together: a chatty program must never block on a full pipe.
  std::thread out_reader(drain, out->read.get(), nullptr);
  drain(err->read.get(), &result.standard_error);
  out_reader.join();
  WaitForSingleObject(launched->process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(launched->process.get(), &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace velmora::host_command
