#include "support/fake_server.h"
#include "support/unix_link.h"

#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring in the old socket API.
#include <windows.h>

#include <bit>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace velmora::testing {
namespace {

std::wstring widen(const std::string& text) {
  // The first call only measures. The length is passed explicitly, so no terminator is counted;
  // empty text gives n = 0 and an empty result.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// Quotes one argument the way the C runtime splits a command line.
std::string quoted(const std::string& arg) {
  std::string out = "\"";
  // Counts a run of backslashes whose meaning depends on the character after it, so they are
  // written only once that is known.
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more added: a\"b has a run of one and gets 1 * 2 +
    // 1 = 3 backslashes, then the quote. Before any other character backslashes are literal and
    // stay as they are.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// Under Wine the stand-ins are Linux programs: a Windows path handed to one must name the file by
// its Unix path. Wine's kernel32 translates; on Windows itself there is no such export and the
// argument goes as it is.
std::string host_path(const std::string& arg) {
  // Needs a letter, a colon and a separator, so options, relative paths and drive-relative names
  // such as C:x pass through unchanged.
  const bool windows_absolute = arg.size() >= 3 &&
                                std::isalpha(static_cast<unsigned char>(arg[0])) != 0 &&
                                arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
  if (!windows_absolute)
    return arg;
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  const FARPROC export_address =
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  if (export_address == nullptr)
    return arg;
  // The widened temporary lives until the end of this full expression, long enough for the call.
  char* unix_path = std::bit_cast<ToUnix>(export_address)(widen(arg).c_str());
  if (unix_path == nullptr)
    return arg;
  // Copied first, because the buffer comes from the process heap and is freed on the next line.
  std::string translated(unix_path);
  HeapFree(GetProcessHeap(), 0, unix_path);
  return translated;
}

}  // namespace

// The control connection stands for the stand-in's standard input: closing it, or this process
// ending, makes the stand-in exit.
struct FakeServer::Process {
  SOCKET control = INVALID_SOCKET;
  ~Process() {
    if (control != INVALID_SOCKET)
      closesocket(control);
  }
};

FakeServer::FakeServer(const std::string& script, const std::vector<std::string>& args) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
    throw std::runtime_error("WSAStartup failed");
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET)
    throw std::runtime_error("socket failed");
  // The port stays zero, so bind picks a free one and getsockname writes it back into the same
  // structure for the child to be told.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(listener);
    throw std::runtime_error("control socket failed");
  }

  std::string command =
      quoted(VELMORA_PYTHON) + " " + quoted(std::string(VELMORA_FAKES_DIR) + "/" + script);
  for (const std::string& arg : args)
    command += " " + quoted(host_path(arg));
  // CreateProcessW may write into its command line, so it gets a mutable buffer of its own.
  std::wstring command_line = widen(command);
  // The child receives a copy of the environment when it is created. The variable is therefore set
  // just before that and removed just after, so that later children do not see this port.
  SetEnvironmentVariableW(L"VELMORA_FAKE_CONTROL_PORT",
                          std::to_wstring(ntohs(address.sin_port)).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableW(L"VELMORA_FAKE_CONTROL_PORT", nullptr);
  if (!started) {
    closesocket(listener);
    throw std::runtime_error(
        fmt::format("stand-in {} could not be started: {}", script, GetLastError()));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  // Created before anything below can throw: if the constructor fails, this member is still
  // destroyed and closes the control connection.
  process_ = std::make_unique<Process>();
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener, &readable);
  timeval timeout{60, 0};
  // Waits at most 60 seconds. On a timeout the control socket stays invalid, the read loop is
  // skipped, and the empty line ends in the "did not start" error.
  if (select(0, &readable, nullptr, nullptr, &timeout) == 1) {
    process_->control = accept(listener, nullptr, nullptr);
  }
  closesocket(listener);
  std::string line;
  char c = 0;
  while (process_->control != INVALID_SOCKET && recv(process_->control, &c, 1, 0) == 1 &&
         c != '\n') {
    line.push_back(c);
  }
  if (line.rfind("PORT ", 0) != 0) {
    throw std::runtime_error(fmt::format("stand-in {} did not start: '{}'", script, line));
  }
  port_ = std::atoi(line.c_str() + 5);
}

FakeServer::~FakeServer() = default;

bool plant_unix_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  // The missing export tells Windows itself from Wine, and nothing is started there.
  if (GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name") == nullptr)
    return false;
  // The paths travel as arguments of their own, not inside the Python source, so their characters
  // need no escaping for Python. A relative target is left untranslated by host_path and so stays
  // relative in the link.
  std::string command =
      quoted(VELMORA_PYTHON) + " -c " +
      quoted("import os, sys; os.symlink(sys.argv[1], sys.argv[2])") + " " +
      quoted(host_path(reinterpret_cast<const char*>(target.u8string().c_str()))) + " " +
      quoted(host_path(reinterpret_cast<const char*>(link.u8string().c_str())));
  std::wstring command_line = widen(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // Wine runs a Linux program detached, without a process to wait for: the link's appearance is
  // the only sign that it ran.
  for (int i = 0; i < 1200; ++i) {
    // Searches the parent's listing by name instead of opening the link. With 1200 tries 50 ms
    // apart, the wait ends after about a minute.
    WIN32_FIND_DATAW data{};
    const HANDLE found = FindFirstFileW(link.c_str(), &data);
    if (found != INVALID_HANDLE_VALUE) {
      FindClose(found);
      return true;
    }
    Sleep(50);
  }
  return false;
}

}  // namespace velmora::testing
