/*
 * Implements the process, temporary directory and append helpers with the Windows API.
 * `run_captured` creates two pipes and a null input, launches the program with a rebuilt
 * environment, then reads stdout on the calling thread and stderr on a helper thread until both
 * end. Only after that does it wait for the process and fetch its exit code. The refusal text
 * returned here makes the agent's update command stop before it downloads anything.
 */
#include <windows.h>

#include <array>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "host_command/commands/install_script_process.h"
#include "system/launch.h"
#include "system/wide_text.h"

namespace velmora::host_command {

namespace {

using Handle = system::UniqueHandle;

// Has to follow the failing call directly, because the thread's last error may be replaced by the
// next API call.
std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// The agent's environment with `name` set to `value`; a variable of that name in another case
// gives way too, as Windows knows only one.
std::map<std::string, std::string> environment_with(std::string_view name, std::string_view value) {
  std::map<std::string, std::string> environment;
  const std::wstring wide_name = system::widen(name);
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one, so each step skips the
    // text and its terminator.
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names may start with "=" (the per-drive current directories).
      const std::size_t eq = text.find(L'=', 1);
      // Searching from index 1 splits "=C:=C:\work" into the name "=C:" and the value "C:\work".
      // Entries without a separator are tested first, since `eq` is no usable length for them. The
      // comparison ignores case, so setting "PATH" also drops an existing "Path".
      if (eq == std::wstring_view::npos ||
          ::CompareStringOrdinal(entry, static_cast<int>(eq), wide_name.data(),
                                 static_cast<int>(wide_name.size()), TRUE) == CSTR_EQUAL) {
        continue;
      }
      auto key = system::narrow(text.substr(0, eq));
      auto val = system::narrow(text.substr(eq + 1));
      // An entry whose name or value can't be converted is left out of the new environment.
      if (key && val)
        environment.emplace(std::move(*key), std::move(*val));
    }
    ::FreeEnvironmentStringsW(strings);
  }
  environment[std::string(name)] = std::string(value);
  return environment;
}

void read_all(HANDLE pipe, std::string& sink) {
  std::array<char, 8192> buffer{};
  DWORD n = 0;
  // `ReadFile` fails once the write ends are closed and the pipe is empty, which is the normal way
  // out; other read failures end the loop the same way.
  while (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
    sink.append(buffer.data(), n);
  }
}

}  // namespace

std::optional<std::string_view> self_update_refusal() {
  return kWindowsSelfUpdateRefusal;
}

std::expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         std::string_view env_name,
                                                         std::string_view env_value) {
  auto out = system::create_pipe();
  if (!out)
    return std::unexpected(out.error());
  auto err = system::create_pipe();
  if (!err)
    return std::unexpected(err.error());
  auto null_input = system::open_null_input();
  if (!null_input)
    return std::unexpected(null_input.error());
  system::LaunchOptions options;
  options.program = program;
  options.args = args;
  options.environment = environment_with(env_name, env_value);
  // The options carry raw handles, so `null_input` and both pipes must stay alive until `launch`
  // returns.
  options.standard_input = null_input->get();
  options.standard_output = out->write.get();
  options.standard_error = err->write.get();
  auto launched = system::launch(options);
  // Closed whether or not the launch worked. After a successful launch, an open write end in this
  // process would keep both readers waiting forever.
  out->write.reset();
  err->write.reset();
  if (!launched)
    return std::unexpected(launched.error());

  CapturedRun run{-1, {}, {}};
  // `ReadFile` blocks on one pipe at a time, so a second thread empties stderr; otherwise a child
  // filling that pipe would stall while stdout is read. The threads fill separate strings, and the
  // join comes before `run` is used further.
  std::thread err_reader([&] { read_all(err->read.get(), run.stderr_bytes); });
  read_all(out->read.get(), run.stdout_bytes);
  err_reader.join();
  ::WaitForSingleObject(launched->process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(launched->process.get(), &code)) {
    return std::unexpected(last_error());
  }
  // Codes above the `int` range turn negative: 0xC0000005 becomes -1073741819.
  run.exit_code = static_cast<int>(code);
  return run;
}

std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(
    std::string_view purpose) {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    return std::unexpected(error);
  }
  // The name joins purpose, process id, tick count and attempt, for example
  // "velmora-agent-update-4120-81500-0". `CreateDirectoryW` fails on an existing name, so success
  // means this call made the directory. Only a name clash leads to another try, and 100 clashes
  // end in `file_exists`.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir =
        base / (L"velmora-agent-" + std::filesystem::path(purpose).wstring() + L"-" +
                std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(attempt));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) {
      return dir;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(last_error());
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<void, std::error_code> append_with_one_write(const std::filesystem::path& path,
                                                           std::string_view record) {
  // Append access without general write access makes the data go to the end of the file.
  // `OPEN_ALWAYS` creates a missing file, and the reparse flag opens a link itself instead of its
  // target. Others may read and write the file meanwhile, but not delete it.
  Handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    return std::unexpected(last_error());
  }
  DWORD written = 0;
  if (!::WriteFile(file.get(), record.data(), static_cast<DWORD>(record.size()), &written,
                   nullptr)) {
    return std::unexpected(last_error());
  }
  // A partial write counts as an error and is not resumed, so one call never makes two writes.
  if (written != record.size()) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return {};
}

}  // namespace velmora::host_command
