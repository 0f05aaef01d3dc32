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
#include "system/launch.h"
#include "system/wide_text.h"

namespace velmora::lifecycle_event {
namespace {

using Handle = system::UniqueHandle;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string os_error_text(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

std::string os_error_text(std::error_code ec) {
  return ec.message();
}

// PowerShell by its absolute path, never searched for; a script by its own path.
std::filesystem::path program_path(const std::string& program) {
  if (equals_ignoring_case(program, "powershell.exe"))
    return system::system32_program(L"WindowsPowerShell\\v1.0\\powershell.exe");
  return std::filesystem::path(system::widen(program));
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
  auto out_pipe = system::create_pipe();
  if (!out_pipe)
    return os_error_text(out_pipe.error());
  auto err_pipe = system::create_pipe();
  if (!err_pipe)
    return os_error_text(err_pipe.error());
  auto null_in = system::open_null_input();
  if (!null_in)
    return os_error_text(null_in.error());
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid() || !set_kill_on_job_close(job.get(), true)) {
    return os_error_text(::GetLastError());
  }

  // Created inside its job, so that whatever it starts is in the job too.
  system::LaunchOptions options;
  options.program = program_path(command.program);
  options.args = command.args;
  options.environment = env;
  options.standard_input = null_in->get();
  options.standard_output = out_pipe->write.get();
  options.standard_error = err_pipe->write.get();
  options.job = job.get();
  options.new_process_group = true;
  auto launched = system::launch(options);
  if (!launched)
    return os_error_text(launched.error());
  const Handle process = std::move(launched->process);
  const std::uint32_t pid = launched->pid;
  // Listed while the process handle keeps the process id from being reused.
  const JobListing job_listing(pid, job.get());
  LiveScript live(pid);
  out_pipe->write.reset();
  err_pipe->write.reset();
  null_in->reset();
  const Handle& out_read = out_pipe->read;
  const Handle& err_read = err_pipe->read;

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
    std::optional<std::string> name = system::narrow(text.substr(0, eq));
    std::optional<std::string> value = system::narrow(text.substr(eq + 1));
    if (!name || name->empty() || !value) {
      continue;
    }
    env.emplace(std::move(*name), std::move(*value));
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
