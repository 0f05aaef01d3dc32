#include <windows.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "lifecycle_event/deadline_joiner.h"
#include "lifecycle_event/live_scripts.h"
#include "lifecycle_event/process_ops.h"
#include "lifecycle_event/script_process.h"
#include "logging/log.h"
#include "system/env_ops.h"

namespace velmora::lifecycle_event {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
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

std::string narrow(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n, nullptr, nullptr);
  return out;
}

std::string os_error_text(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) {
    line += L' ';
  }
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// "NAME=value\0...\0\0", sorted by name as Windows expects.
std::wstring environment_block(const Environment& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += widen(name);
    block += L'=';
    block += widen(value);
    block += L'\0';
  }
  if (block.empty()) {
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// One pipe reader: a thread reading through 8192-byte reads until the pipe ends or its read is
// cancelled.
struct Reader {
  std::thread thread;
  std::future<void> done;
  Handle thread_handle;  // a real handle to the thread, for cancelling its blocked read
};

void start_reader(HANDLE pipe, OutputLineWriter& writer, Reader& reader) {
  std::promise<HANDLE> self;
  std::future<HANDLE> self_handle = self.get_future();
  std::packaged_task<void()> task([pipe, &writer, self = std::move(self)]() mutable {
    HANDLE me = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &me, 0,
                      FALSE, DUPLICATE_SAME_ACCESS);
    self.set_value(me);
    std::array<char, kOutputReadBytes> buffer{};
    while (true) {
      DWORD got = 0;
      if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ||
          got == 0) {
        break;
      }
      writer.feed(std::span<const char>(buffer.data(), got));
    }
    writer.finish();
  });
  reader.done = task.get_future();
  reader.thread = std::thread(std::move(task));
  reader.thread_handle = Handle(self_handle.get());
}

// Readers still blocked when the run ends are cancelled: they reference the caller's writers.
void stop_reader(Reader& reader) {
  if (!reader.thread.joinable()) {
    return;
  }
  while (reader.done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (reader.thread_handle.valid()) {
      ::CancelSynchronousIo(reader.thread_handle.get());
    }
  }
  reader.thread.join();
}

bool wait_for_exit(HANDLE process, std::chrono::milliseconds wait) {
  return ::WaitForSingleObject(process, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

// Waits for the process until the deadline, in turns short enough for one wait call.
DWORD wait_until(HANDLE process, const DeadlineJoiner& deadline) {
  while (true) {
    const DWORD waited =
        ::WaitForSingleObject(process, static_cast<DWORD>(wait_ms_until(deadline.deadline())));
    if (waited != WAIT_TIMEOUT || deadline.passed()) {
      return waited;
    }
  }
}

// The job object of every running script, by the script's process id. Ending the job ends each
// process the script started, as ending the process group does on Linux. Closing a job does not
// end its processes: what a script that ended cleanly left running keeps running.
std::mutex jobs_mutex;
std::map<std::uint32_t, HANDLE> jobs;  // guarded by jobs_mutex

// Lists `job` under `pid` for as long as it lives; the caller keeps the handle open longer.
// While the script runs, its job ends with the agent's last handle to it: an agent that dies in
// the middle of a hook leaves nothing of the hook running. Lifted once the script has exited, so
// that what it started on purpose (a server at ApplicationStart) outlives the run, as on Linux.
bool set_kill_on_job_close(HANDLE job, bool kill) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
  return ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != 0;
}

class JobListing {
 public:
  JobListing(std::uint32_t pid, HANDLE job) : pid_(pid) {
    const std::scoped_lock lock(jobs_mutex);
    jobs[pid_] = job;
  }
  JobListing(const JobListing&) = delete;
  JobListing& operator=(const JobListing&) = delete;
  ~JobListing() {
    const std::scoped_lock lock(jobs_mutex);
    jobs.erase(pid_);
  }

 private:
  std::uint32_t pid_;
};

// Ends the script's job, or only its process when it has none.
void terminate(std::optional<std::uint32_t> pid, std::string_view zero_warning) {
  if (!pid) {
    return;
  }
  if (*pid == 0) {
    logging::warn(zero_warning);
    return;
  }
  {
    const std::scoped_lock lock(jobs_mutex);
    if (const auto it = jobs.find(*pid); it != jobs.end()) {
      if (!::TerminateJobObject(it->second, 1)) {
        logging::warn("TerminateJobObject failed", {{"pid", *pid}});
      }
      return;
    }
  }
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*pid));
  if (process == nullptr) {
    return;
  }
  if (!::TerminateProcess(process, 1)) {
    logging::warn("TerminateProcess failed", {{"pid", *pid}});
  }
  ::CloseHandle(process);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

void kill_process_group(std::optional<std::uint32_t> pid) {
  terminate(pid, "Refusing to signal process group 0 (would kill own group)");
}

void force_kill_process_group(std::optional<std::uint32_t> pid) {
  terminate(pid, "Refusing to SIGKILL process group 0 (would kill own group)");
}

ProcessOutcome run_script_process(const ScriptCommand& command, const Environment& env,
                                  const ScriptUser& user, std::chrono::seconds timeout,
                                  OutputLineWriter& stdout_writer, OutputLineWriter& stderr_writer,
                                  const TerminationWaits& waits) {
  if (user.runas || user.sudo) {
    logging::warn("runas/sudo not supported on Windows; ignoring");
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE raw_read = nullptr;
  HANDLE raw_write = nullptr;
  if (!::CreatePipe(&raw_read, &raw_write, &inheritable, 0)) {
    return os_error_text(::GetLastError());
  }
  Handle out_read(raw_read), out_write(raw_write);
  if (!::CreatePipe(&raw_read, &raw_write, &inheritable, 0)) {
    return os_error_text(::GetLastError());
  }
  Handle err_read(raw_read), err_write(raw_write);
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid()) {
    return os_error_text(::GetLastError());
  }

  // Only these three handles reach the script, whatever else the agent has open.
  std::array<HANDLE, 3> inherited = {null_in.get(), out_write.get(), err_write.get()};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return os_error_text(::GetLastError());
  }
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&::DeleteProcThreadAttributeList)>
      attrs_guard(attrs, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof(inherited), nullptr, nullptr)) {
    return os_error_text(::GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attrs;

  std::wstring command_line;
  append_quoted(command_line, widen(command.program));
  for (const std::string& arg : command.args) {
    append_quoted(command_line, widen(arg));
  }
  std::wstring env_block = environment_block(env);
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid() || !set_kill_on_job_close(job.get(), true)) {
    return os_error_text(::GetLastError());
  }

  // Started suspended, so that it is in the job before it can start anything itself.
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                        env_block.data(), nullptr, &startup.StartupInfo, &info)) {
    return os_error_text(::GetLastError());
  }
  Handle process(info.hProcess);
  Handle thread_handle(info.hThread);
  const std::uint32_t pid = info.dwProcessId;
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return os_error_text(error);
  }
  // Listed while these handles keep the process id from being reused.
  const JobListing job_listing(pid, job.get());
  LiveScript live(pid);
  if (::ResumeThread(thread_handle.get()) == static_cast<DWORD>(-1)) {
    const DWORD error = ::GetLastError();
    force_kill_process_group(pid);
    return os_error_text(error);
  }
  out_write.reset();
  err_write.reset();
  null_in.reset();

  const DeadlineJoiner deadline(timeout);
  Reader out_reader;
  Reader err_reader;
  start_reader(out_read.get(), stdout_writer, out_reader);
  start_reader(err_read.get(), stderr_writer, err_reader);
  auto stop_readers = [&] {
    stop_reader(out_reader);
    stop_reader(err_reader);
  };

  const DWORD waited = wait_until(process.get(), deadline);
  if (waited == WAIT_OBJECT_0) {
    if (!deadline.join(out_reader.done) || !deadline.join(err_reader.done)) {
      // Whatever the script started and still holds its output ends with it.
      force_kill_process_group(pid);
      stop_readers();
      return std::string(kOutputsLeftOpenFailure);
    }
    stop_readers();
    if (!set_kill_on_job_close(job.get(), false)) {
      logging::warn("could not let the script's own processes outlive it", {{"pid", pid}});
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      return os_error_text(::GetLastError());
    }
    return ProcessExited{pid, static_cast<int>(code), static_cast<int>(code)};
  }
  if (waited != WAIT_TIMEOUT) {
    const DWORD error = ::GetLastError();
    force_kill_process_group(pid);
    stop_readers();
    return os_error_text(error);
  }
  kill_process_group(pid);
  if (!wait_for_exit(process.get(), waits.after_kill)) {
    force_kill_process_group(pid);
    wait_for_exit(process.get(), waits.after_force_kill);
  }
  stop_readers();
  return std::string(kTimeoutFailure);
}

Environment agent_environment() {
  Environment env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) {
    return env;
  }
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // Names may start with "=" (the per-drive current directories).
    const std::size_t eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) {
      continue;
    }
    std::string name = narrow(text.substr(0, eq));
    std::string value = narrow(text.substr(eq + 1));
    if (name.empty() || (value.empty() && eq + 1 < text.size())) {
      continue;
    }
    env.emplace(std::move(name), std::move(value));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

std::string current_user_name() {
  return system::SystemEnvOps().get("USERNAME").value_or("(unknown)");
}

bool is_allowlisted_variable(std::string_view name) {
  for (std::string_view allowed :
       {"PATH", "SystemRoot", "COMSPEC", "PATHEXT", "TEMP", "TMP", "windir"}) {
    if (equals_ignoring_case(name, allowed)) {
      return true;
    }
  }
  return false;
}

bool is_loader_variable(std::string_view) {
  return false;
}

}  // namespace velmora::lifecycle_event
