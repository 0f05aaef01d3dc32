/*
 * Starts Windows programs with a quoted command line, a chosen set of inherited handles and an
 * optional job. `launch` checks the program path, has `command_line` build the text for the C
 * runtime or for cmd.exe, puts the handles and the job into one attribute list and calls
 * CreateProcessW. The handles are inheritable only around that call, under a mutex that all
 * launches share. `create_pipe` and `open_null_input` make handles fit for the standard streams,
 * and `system32_program` also locates cmd.exe for batch files.
 */
#include "system/launch.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "system/wide_text.h"

namespace velmora::system {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

bool is_batch_file(const std::filesystem::path& program) {
  const std::wstring ext = program.extension().wstring();
  return ext.size() == 4 &&
         (::_wcsicmp(ext.c_str(), L".bat") == 0 || ::_wcsicmp(ext.c_str(), L".cmd") == 0);
}

// Quotes one argument so that the C runtime's splitting gives it back unchanged.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!line.empty())
    line += L' ';
  // An empty argument must still get its quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special to the C runtime only before a quote, so a run is held back until
    // the next character is known. One backslash before a quote becomes 1 * 2 + 1 = 3; before any
    // other character it stays one.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// One element of a cmd.exe line, inside double quotes: "&", "^", "(", ")" are plain text there.
// A "%" would still start a variable; "%%cd:~,%" expands to a lone "%" (the empty substring of
// a variable that always exists follows it). A double quote cannot be protected from cmd.exe.
std::optional<std::wstring> cmd_quoted(std::wstring_view arg) {
  std::wstring out = L"\"";
  for (const wchar_t c : arg) {
    // Such an argument is refused, not altered: `command_line` then returns an empty line, which
    // `launch` reports as an invalid argument.
    if (c == L'"' || c == L'\r' || c == L'\n' || c == L'\0')
      return std::nullopt;
    if (c == L'%')
      out += L"%%cd:~,%";
    else
      out += c;
  }
  out += L'"';
  return out;
}

std::optional<std::wstring> batch_command_line(const LaunchOptions& options) {
  // No AutoRun commands, command extensions on, delayed expansion off (it would make "!" special);
  // /c with the whole line in one more pair of quotes, which cmd.exe strips.
  std::wstring line = L"cmd.exe /e:ON /v:OFF /d /c \"";
  auto program = cmd_quoted(options.program.wstring());
  if (!program)
    return std::nullopt;
  line += *program;
  for (const std::string& arg : options.args) {
    auto quoted = cmd_quoted(widen(arg));
    if (!quoted)
      return std::nullopt;
    line += L' ';
    line += *quoted;
  }
  // For C:\a.bat with the argument x y, the part after /c is ""C:\a.bat" "x y"".
  line += L'"';
  return line;
}

// "NAME=value\0...\0\0".
std::wstring environment_block(const std::map<std::string, std::string>& environment) {
  std::wstring block;
  for (const auto& [name, value] : environment) {
    block += widen(name);
    block += L'=';
    block += widen(value);
    block += L'\0';
  }
  // An empty environment still needs two terminators, one from here and one from below.
  if (block.empty())
    block += L'\0';
  block += L'\0';
  return block;
}

// Listed handles must be inheritable for the moment of creation; they are made so only then, and
// one launch at a time, so that no other child can receive them.
std::mutex inherit_mutex;

// Clears the inherit flag on every way out, including the return after a failed launch. It is to
// be created with `inherit_mutex` held, and it keeps only a reference, so the vector must outlive
// it.
class InheritableWhileLaunching {
 public:
  explicit InheritableWhileLaunching(const std::vector<HANDLE>& handles) : handles_(handles) {
    for (HANDLE h : handles_)
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  InheritableWhileLaunching(const InheritableWhileLaunching&) = delete;
  InheritableWhileLaunching& operator=(const InheritableWhileLaunching&) = delete;
  ~InheritableWhileLaunching() {
    for (HANDLE h : handles_)
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }

 private:
  const std::vector<HANDLE>& handles_;
};

}  // namespace

std::expected<Pipe, std::error_code> create_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // Null security attributes make both ends not inheritable.
  if (!::CreatePipe(&read, &write, nullptr, 0))
    return std::unexpected(last_error());
  return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

std::expected<UniqueHandle, std::error_code> open_null_input() {
  UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!null.valid())
    return std::unexpected(last_error());
  return null;
}

std::filesystem::path system32_program(std::wstring_view relative) {
  std::array<wchar_t, MAX_PATH + 1> dir{};
  // On success `n` leaves out the terminator; for a buffer too small it is the size needed, so
  // only n < size means a usable path.
  const UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  // The system folder never exceeds MAX_PATH; should the call fail, no search takes its place.
  const std::filesystem::path base = n > 0 && n < dir.size()
                                         ? std::filesystem::path(std::wstring(dir.data(), n))
                                         : std::filesystem::path(L"C:\\Windows\\System32");
  return base / relative;
}

std::wstring command_line(const LaunchOptions& options) {
  if (is_batch_file(options.program))
    return batch_command_line(options).value_or(std::wstring());
  std::wstring line;
  append_quoted(line, options.program.wstring());
  for (const std::string& arg : options.args)
    append_quoted(line, widen(arg));
  return line;
}

std::expected<LaunchedProcess, std::error_code> launch(const LaunchOptions& options) {
  if (!options.program.is_absolute())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const bool batch = is_batch_file(options.program);
  std::wstring line = command_line(options);
  if (line.empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Naming the application explicitly keeps CreateProcessW from searching for the first word of
  // the line.
  const std::filesystem::path application = batch ? system32_program(L"cmd.exe") : options.program;

  std::vector<HANDLE> inherited;
  for (HANDLE h : {options.standard_input, options.standard_output, options.standard_error}) {
    // The handle list must not repeat a handle: when output and error share one, three streams
    // give two entries.
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  const DWORD attribute_count = (inherited.empty() ? 0u : 1u) + (options.job != nullptr ? 1u : 0u);
  // This first call is expected to fail; it only reports how many bytes the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, attribute_count, 0, &size))
    return std::unexpected(last_error());
  // Declared after `storage`, so the list is deleted before its memory is freed.
  const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                        decltype(&::DeleteProcThreadAttributeList)>
      attributes_owner(attributes, &::DeleteProcThreadAttributeList);
  if (!inherited.empty() && !::UpdateProcThreadAttribute(
                                attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(last_error());
  }
  // The list stores the addresses of `job` and of the handles, not copies, so both must live until
  // the process is created.
  HANDLE job = options.job;
  if (job != nullptr && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                                     &job, sizeof job, nullptr, nullptr)) {
    return std::unexpected(last_error());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = options.standard_input;
  startup.StartupInfo.hStdOutput = options.standard_output;
  startup.StartupInfo.hStdError = options.standard_error;
  startup.lpAttributeList = attributes;
  std::wstring block;
  if (options.environment)
    block = environment_block(*options.environment);
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      (options.new_process_group ? CREATE_NEW_PROCESS_GROUP : 0);

  PROCESS_INFORMATION info{};
  {
    // Taken before the flags are set and released after they are cleared, since locals are
    // destroyed in reverse order.
    const std::scoped_lock lock(inherit_mutex);
    const InheritableWhileLaunching inheritable(inherited);
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                          inherited.empty() ? FALSE : TRUE, flags,
                          options.environment ? block.data() : nullptr, nullptr,
                          &startup.StartupInfo, &info)) {
      return std::unexpected(last_error());
    }
  }
  ::CloseHandle(info.hThread);
  // The caller now owns the process handle; while it is open, Windows does not reuse the pid.
  return LaunchedProcess{UniqueHandle(info.hProcess), info.dwProcessId};
}

}  // namespace velmora::system
