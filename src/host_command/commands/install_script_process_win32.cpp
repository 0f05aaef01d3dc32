#include <windows.h>

#include <array>
#include <filesystem>
#include <thread>
#include <utility>

#include "host_command/commands/install_script_process.h"

namespace velmora::host_command {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) {
      ::CloseHandle(h_);
    }
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Quotes one argument so that CommandLineToArgvW reads it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) {
    line += L' ';
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      backslashes = 0;
    } else {
      line.append(backslashes, L'\\');
      backslashes = 0;
    }
    if (c != L'\\') {
      line += c;
    }
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The agent's environment block with one variable replaced.
std::wstring environment_block(std::string_view name, std::string_view value) {
  const std::wstring prefix = widen(name) + L"=";
  std::wstring block;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      if (_wcsnicmp(entry, prefix.c_str(), prefix.size()) != 0) {
        block.append(text);
        block += L'\0';
      }
    }
    ::FreeEnvironmentStringsW(strings);
  }
  block += prefix + widen(value);
  block += L'\0';
  block += L'\0';
  return block;
}

void read_all(HANDLE pipe, std::string& sink) {
  std::array<char, 8192> buffer{};
  DWORD n = 0;
  while (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
    sink.append(buffer.data(), n);
  }
}

}  // namespace

std::expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         std::string_view env_name,
                                                         std::string_view env_value) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!::CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
      !::CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) {
    return std::unexpected(last_error());
  }
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_input.valid()) {
    return std::unexpected(last_error());
  }

  std::wstring command_line;
  append_quoted(command_line, program.wstring());
  for (const std::string& arg : args) {
    append_quoted(command_line, widen(arg));
  }
  std::wstring environment = environment_block(env_name, env_value);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                        &startup, &info)) {
    return std::unexpected(last_error());
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  out_write.reset();
  err_write.reset();
  null_input.reset();

  CapturedRun run{-1, {}, {}};
  std::thread err_reader([&] { read_all(err_read.get(), run.stderr_bytes); });
  read_all(out_read.get(), run.stdout_bytes);
  err_reader.join();
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return std::unexpected(last_error());
  }
  run.exit_code = static_cast<int>(code);
  return run;
}

std::expected<std::filesystem::path, std::error_code> create_private_temp_dir() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    return std::unexpected(error);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir =
        base / (L"velmora-agent-update-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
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
  if (written != record.size()) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return {};
}

}  // namespace velmora::host_command
