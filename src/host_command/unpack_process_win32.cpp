#include <thread>

#include <windows.h>

#include "host_command/unpack_process.h"

namespace velmora::host_command {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) {
    return {};
  }
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Quotes one argument so that the program's C runtime splits it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) {
    line += L' ';
  }
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

std::error_code last_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

ProgramStartError start_error(std::error_code ec) {
  const auto code = static_cast<DWORD>(ec.value());
  return ProgramStartError{code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND, ec};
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
  wchar_t found[MAX_PATH];
  const std::wstring name = widen(program);
  if (SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH, found, nullptr) == 0) {
    return std::unexpected(start_error(last_error()));
  }
  std::wstring line;
  append_quoted(line, name);
  for (const std::string& a : args) {
    append_quoted(line, widen(a));
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &inherit, 0) || !CreatePipe(&err_r, &err_w, &inherit, 0)) {
    return std::unexpected(start_error(last_error()));
  }
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(found, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &si, &pi);
  const std::error_code start_ec = started ? std::error_code() : last_error();
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (null_in != INVALID_HANDLE_VALUE) {
    CloseHandle(null_in);
  }
  if (!started) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    return std::unexpected(start_error(start_ec));
  }
  ProgramResult result;
  // Both pipes are drained together: a chatty program must never block on a full pipe.
  std::thread out_reader(drain, out_r, nullptr);
  drain(err_r, &result.standard_error);
  out_reader.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  result.exit_code = static_cast<int>(code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(out_r);
  CloseHandle(err_r);
  return result;
}

}  // namespace velmora::host_command
