// Windows only: the one way the agent starts a program there (hooks, the unpacker, the install
// script). The POSIX side keeps the hook runner's own spawner, which already closes every
// descriptor it does not hand over; this header is implemented for Windows alone.
//
// A child gets exactly the handles `LaunchOptions` names (an explicit handle list, whatever else
// the agent holds open, inheritable or not), starts inside its job when one is given (never a
// moment outside it), and runs the program named by an absolute path: nothing is searched, neither
// PATH nor the agent's folder nor the current directory. A ".bat" or ".cmd" program runs through
// the system's cmd.exe with its path quoted for cmd's own rules.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::system {

// Owns one Windows handle; closes it on destruction.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid())
      ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose two ends no child inherits unless a launch lists one.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};
std::expected<Pipe, std::error_code> create_pipe();

// The null device for reading, not inheritable.
std::expected<UniqueHandle, std::error_code> open_null_input();

struct LaunchOptions {
  std::filesystem::path program;  // absolute; a relative one fails with "invalid argument"
  std::vector<std::string> args;  // UTF-8, quoted for the program's C runtime (or cmd.exe)
  // The child's complete environment; the agent's own when none.
  std::optional<std::map<std::string, std::string>> environment;
  HANDLE standard_input = nullptr;
  HANDLE standard_output = nullptr;
  HANDLE standard_error = nullptr;
  HANDLE job = nullptr;  // the child is created inside it
  bool new_process_group = false;
};

struct LaunchedProcess {
  UniqueHandle process;
  std::uint32_t pid = 0;
};

// Starts the program. The three standard handles are the only ones the child inherits; they are
// left not inheritable afterwards, as `create_pipe` and `open_null_input` make them.
std::expected<LaunchedProcess, std::error_code> launch(const LaunchOptions& options);

// The command line `launch` gives the program: each argument quoted so that the C runtime's
// splitting gives it back unchanged; for a batch file, cmd.exe's line running it with its path
// quoted so that "&", "^", "(", ")" and "%" in folder names stay part of the path.
std::wstring command_line(const LaunchOptions& options);

// The absolute path of a program of Windows itself, below %SystemRoot%\System32
// ("tar.exe", "WindowsPowerShell\v1.0\powershell.exe").
std::filesystem::path system32_program(std::wstring_view relative);

}  // namespace velmora::system
