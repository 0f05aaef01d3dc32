#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lifecycle_event/deadline_joiner.h"
#include "lifecycle_event/live_scripts.h"
#include "lifecycle_event/output_text.h"
#include "lifecycle_event/process_ops.h"
#include "lifecycle_event/script_process.h"
#include "system/env_ops.h"
#include "system/unique_fd_posix.h"

extern char** environ;

namespace velmora::lifecycle_event {
namespace {

using system::UniqueFd;

using Clock = std::chrono::steady_clock;

// Without a process descriptor to poll, the end of the process is noticed within this tick.
constexpr std::chrono::milliseconds kExitPollTick{50};

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A descriptor the child moves onto 0, 1 or 2 must not already sit on one of them, or moving
// the others could overwrite it (an agent started with its standard streams closed).
std::expected<UniqueFd, int> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) {
    return fd;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return std::unexpected(errno);
  }
  return UniqueFd(moved);
}

std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  UniqueFd read(fds[0]);
  auto write = above_stdio(UniqueFd(fds[1]));
  if (!write) {
    return std::unexpected(write.error());
  }
  return Pipe{std::move(read), std::move(*write)};
}

struct ExitStatus {
  std::optional<int> exit_code;
  int result_code;
};

// Looks at the child's end without reaping it: while the zombie exists its process group id
// cannot be reused, so signalling the group afterwards can only reach the script's processes.
std::expected<std::optional<ExitStatus>, int> peek_exit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  if (info.si_pid != pid) {
    return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) {
    return ExitStatus{info.si_status, info.si_status};
  }
  return ExitStatus{std::nullopt, 128 + info.si_status};
}

// Waits for the child to end, takes it off the live list while it is still a zombie, then
// collects it.
void reap(pid_t pid, LiveScript& live) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  live.end();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The two output pipes and the process descriptor, serviced by one poll() loop.
class OutputPump {
 public:
  OutputPump(UniqueFd out, UniqueFd err, UniqueFd pidfd, OutputLineWriter& out_writer,
             OutputLineWriter& err_writer)
      : pidfd_(std::move(pidfd)) {
    streams_[0] = {std::move(out), &out_writer};
    streams_[1] = {std::move(err), &err_writer};
  }

  bool outputs_open() const { return streams_[0].fd.valid() || streams_[1].fd.valid(); }

  // Reads whatever output arrives until `until`, returning early when something happened (output,
  // end of a stream, or, with `watch_exit`, the end of the process).
  void pump_once(Clock::time_point until, bool watch_exit) {
    std::array<pollfd, 3> fds{};
    std::array<Stream*, 3> owners{};
    nfds_t n = 0;
    for (Stream& s : streams_) {
      if (s.fd.valid()) {
        fds[n] = {s.fd.get(), POLLIN, 0};
        owners[n++] = &s;
      }
    }
    int wait_ms = wait_ms_until(until);
    if (watch_exit) {
      if (pidfd_.valid()) {
        fds[n] = {pidfd_.get(), POLLIN, 0};
        owners[n++] = nullptr;
      } else {
        wait_ms = std::min(wait_ms, static_cast<int>(kExitPollTick.count()));
      }
    }
    if (::poll(fds.data(), n, wait_ms) <= 0) {
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (owners[i] != nullptr && fds[i].revents != 0) {
        read_once(*owners[i]);
      }
    }
  }

 private:
  struct Stream {
    UniqueFd fd;
    OutputLineWriter* writer = nullptr;
  };

  void read_once(Stream& s) {
    std::array<char, kOutputReadBytes> buffer{};
    const ssize_t got = ::read(s.fd.get(), buffer.data(), buffer.size());
    if (got > 0) {
      s.writer->feed(std::span<const char>(buffer.data(), static_cast<std::size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      s.writer->finish();
      s.fd.reset();
    }
  }

  std::array<Stream, 2> streams_;
  UniqueFd pidfd_;
};

// Waits up to `wait` for the process to end, reading output meanwhile.
bool wait_for_exit(pid_t pid, OutputPump& pump, std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  while (true) {
    auto status = peek_exit(pid);
    if (!status || *status) {
      return true;
    }
    if (Clock::now() >= until) {
      return false;
    }
    pump.pump_once(until, true);
  }
}

// Kills whatever is left of the group of a failed run, then collects the child. A child that
// survived SIGKILL (stuck in the kernel) is collected in the background once it goes.
void finish_failed_run(pid_t pid, bool exited, LiveScript& live) {
  ::kill(-pid, SIGKILL);
  if (exited) {
    reap(pid, live);
  } else {
    std::thread([pid, live = std::move(live)]() mutable { reap(pid, live); }).detach();
  }
}

std::string timeout_ending(pid_t pid, OutputPump& pump, const TerminationWaits& waits,
                           LiveScript& live) {
  const auto id = static_cast<std::uint32_t>(pid);
  kill_process_group(id);
  bool exited = wait_for_exit(pid, pump, waits.after_kill);
  if (!exited) {
    force_kill_process_group(id);
    exited = wait_for_exit(pid, pump, waits.after_force_kill);
  }
  finish_failed_run(pid, exited, live);
  return std::string(kTimeoutFailure);
}

// The user a script is switched to, looked up before the child exists: the child itself may only
// make system calls.
struct UserSwitch {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;
  std::string home;
  std::string shell;
};

// None when the script runs as the agent's own user: no runas (and no sudo), or runas names the
// user the agent already is. sudo without runas means root.
std::expected<std::optional<UserSwitch>, std::string> resolve_user(const ScriptUser& user) {
  std::optional<std::string> target = user.runas;
  if (!target && user.sudo) {
    target = "root";
  }
  if (!target) {
    return std::nullopt;
  }
  const std::string shown = printable_value(*target);
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  // A name with a NUL would look up its own prefix.
  if (target->find('\0') == std::string::npos) {
    while ((rc = ::getpwnam_r(target->c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
           ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
  }
  if (rc != 0) {
    return std::unexpected(
        fmt::format("cannot look up runas user {}: {}", shown, os_error_text(rc)));
  }
  if (found == nullptr) {
    return std::unexpected(fmt::format("runas user {} does not exist", shown));
  }
  if (found->pw_uid == ::geteuid()) {
    return std::nullopt;
  }
  if (::geteuid() != 0) {
    return std::unexpected(
        fmt::format("cannot run as user {}: the agent is not running as root", shown));
  }
  UserSwitch to{found->pw_uid, found->pw_gid, {}, found->pw_name, found->pw_dir, found->pw_shell};
  int count = 32;
  to.groups.resize(static_cast<std::size_t>(count));
  while (::getgrouplist(found->pw_name, found->pw_gid, to.groups.data(), &count) < 0) {
    to.groups.resize(static_cast<std::size_t>(count));
  }
  to.groups.resize(static_cast<std::size_t>(count));
  return to;
}

// The program as execve takes it: a bare name is looked up on the agent's search path, the way
// the shell would.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return program;
    }
    dirs.remove_prefix(colon + 1);
  }
}

// Everything the child needs, prepared by the parent.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
  const UserSwitch* user = nullptr;
  pid_t parent = 0;
  const bool* terminated = nullptr;  // `scripts_terminated_flag`
};

// What the child writes to the report pipe when it cannot become the script.
struct ChildFailure {
  enum Stage : int { Setup = 1, User = 2, Exec = 3 };
  int stage = Setup;
  int error = 0;
};

// The child shares the agent's memory until it execs, so it makes its system calls directly:
// the C library's wrappers, and a sanitizer's interceptors of them, would update state the agent
// owns. Nor is it instrumented, for the same reason.
#define VELMORA_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// The kernel's form of struct sigaction; all zero is the default action with nothing blocked.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

[[noreturn]] VELMORA_CHILD_CODE void fail_child(int report_fd, ChildFailure::Stage stage) {
  const ChildFailure failure{stage, errno};
  ::syscall(SYS_write, report_fd, &failure, sizeof failure);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Runs in the child between its start and exec, on its own stack in the agent's memory (the
// agent's thread waits meanwhile): system calls only, and nothing written but the report.
[[noreturn]] VELMORA_CHILD_CODE void run_child(const ChildPlan& plan) {
  // Signals the agent ignores or handles must not stay that way in the script.
  const KernelSigaction default_action{};
  for (long sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof default_action.mask);
    }
  }
  // A session of its own: the script leads its own process group, and has no controlling
  // terminal through which it could reach (or type into) the terminal of whoever started the
  // agent. Its group is recorded and ended by the same number, its process id.
  if (::syscall(SYS_setsid) < 0 || ::syscall(SYS_dup3, plan.stdin_fd, STDIN_FILENO, 0) < 0 ||
      ::syscall(SYS_dup3, plan.stdout_fd, STDOUT_FILENO, 0) < 0 ||
      ::syscall(SYS_dup3, plan.stderr_fd, STDERR_FILENO, 0) < 0) {
    fail_child(plan.report_fd, ChildFailure::Setup);
  }
  if (plan.user != nullptr &&
      (::syscall(SYS_setgroups, plan.user->groups.size(), plan.user->groups.data()) != 0 ||
       ::syscall(SYS_setresgid, plan.user->gid, plan.user->gid, plan.user->gid) != 0 ||
       ::syscall(SYS_setresuid, plan.user->uid, plan.user->uid, plan.user->uid) != 0)) {
    fail_child(plan.report_fd, ChildFailure::User);
  }
  // Set after the user switch, which clears it. It fires when the thread that started the child
  // ends: that thread waits for the script, so this only happens when the agent dies.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    fail_child(plan.report_fd, ChildFailure::Setup);
  }
  if (::syscall(SYS_getppid) != plan.parent) {
    ::syscall(SYS_exit_group, 127);  // the agent is already gone
  }
  // Descriptors some other part of the agent opened without close-on-exec stay with the agent.
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    const rlim_t top = ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 &&
                               limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd) {
      ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // The agent gave up on its scripts while this one was being started: none of it may run. The
  // agent lists it once this child is gone and collects it as killed, as it would have been.
  if (__atomic_load_n(plan.terminated, __ATOMIC_SEQ_CST)) {
    ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGKILL);
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  fail_child(plan.report_fd, ChildFailure::Exec);
}

VELMORA_CHILD_CODE int child_entry(void* plan) {
  run_child(*static_cast<const ChildPlan*>(plan));
}

// ThreadSanitizer takes every clone for a fork and, in the child, resets the state of the thread
// that called it; a child sharing the agent's memory would reset the agent's own thread, whose
// locks the sanitizer would then no longer see. Its builds give the child a copy instead.
#if defined(__SANITIZE_THREAD__)
constexpr int kShareMemory = 0;
#else
constexpr int kShareMemory = CLONE_VM;
#endif

// Starts the child the way posix_spawn does: sharing the agent's memory until it execs, so
// starting a script costs no copy of the agent's page tables.
pid_t start_child(const ChildPlan& plan) {
  // Freed only once the child has exec'd or ended: the parent is suspended until then.
  std::vector<char> stack(64 * 1024);
  return ::clone(child_entry, stack.data() + stack.size(), kShareMemory | CLONE_VFORK | SIGCHLD,
                 const_cast<ChildPlan*>(&plan));
}

std::string child_failure_text(const ChildFailure& failure, const std::optional<UserSwitch>& user) {
  const std::string text = os_error_text(failure.error);
  if (!user) {
    return text;
  }
  const std::string shown = printable_value(user->name);
  if (failure.stage == ChildFailure::User) {
    return fmt::format("cannot switch to user {}: {}", shown, text);
  }
  return failure.stage == ChildFailure::Exec ? fmt::format("{} (as user {})", text, shown) : text;
}

}  // namespace

ProcessOutcome run_script_process(const ScriptCommand& command, const Environment& env,
                                  const ScriptUser& user, std::chrono::seconds timeout,
                                  OutputLineWriter& stdout_writer, OutputLineWriter& stderr_writer,
                                  const TerminationWaits& waits) {
  auto target = resolve_user(user);
  if (!target) {
    return std::move(target.error());
  }
  Environment child_env = env;
  if (*target) {
    const UserSwitch& to = **target;
    child_env["HOME"] = to.home;
    child_env["USER"] = to.name;
    child_env["LOGNAME"] = to.name;
    child_env["SHELL"] = to.shell;
  }

  auto out = make_pipe();
  if (!out) {
    return os_error_text(out.error());
  }
  auto err = make_pipe();
  if (!err) {
    return os_error_text(err.error());
  }
  auto report = make_pipe();
  if (!report) {
    return os_error_text(report.error());
  }
  auto null_in = above_stdio(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!null_in || !null_in->valid()) {
    return os_error_text(null_in ? errno : null_in.error());
  }

  std::vector<std::string> args_storage;
  args_storage.push_back(command.program);
  args_storage.insert(args_storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : args_storage) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : child_env) {
    env_storage.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : env_storage) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const std::string program = resolve_program(command.program);

  const ChildPlan plan{program.c_str(),     argv.data(),
                       envp.data(),         null_in->get(),
                       out->write.get(),    err->write.get(),
                       report->write.get(), *target ? &**target : nullptr,
                       ::getpid(),          scripts_terminated_flag()};
  // No agent signal handler may run in the child before it has reset them.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = start_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    return os_error_text(fork_error);
  }
  // The agent resumes once the child has exec'd or ended (CLONE_VFORK), so its session and
  // group exist before the script is listed.
  LiveScript live(static_cast<std::uint32_t>(pid));
  out->write.reset();
  err->write.reset();
  report->write.reset();
  null_in->reset();

  ChildFailure failure;
  ssize_t got = 0;
  while ((got = ::read(report->read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    reap(pid, live);
    return child_failure_text(failure, *target);
  }

  const DeadlineJoiner deadline(timeout);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  OutputPump pump(std::move(out->read), std::move(err->read), std::move(pidfd), stdout_writer,
                  stderr_writer);

  std::optional<ExitStatus> status;
  while (true) {
    auto peeked = peek_exit(pid);
    if (!peeked) {
      finish_failed_run(pid, false, live);
      return os_error_text(peeked.error());
    }
    if (*peeked) {
      status = *peeked;
      break;
    }
    if (deadline.passed()) {
      return timeout_ending(pid, pump, waits, live);
    }
    pump.pump_once(deadline.deadline(), true);
  }

  while (pump.outputs_open()) {
    if (deadline.passed()) {
      finish_failed_run(pid, true, live);
      return std::string(kOutputsLeftOpenFailure);
    }
    pump.pump_once(deadline.deadline(), false);
  }
  reap(pid, live);
  return ProcessExited{static_cast<std::uint32_t>(pid), status->exit_code, status->result_code};
}

std::string current_user_name() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "(unknown)";
}

bool is_allowlisted_variable(std::string_view name) {
  for (std::string_view allowed :
       {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "TZ", "TMPDIR", "TERM"}) {
    if (name == allowed) {
      return true;
    }
  }
  return name.starts_with("LC_");
}

bool is_loader_variable(std::string_view name) {
  return name.starts_with("LD_");
}

Environment agent_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0 || !system::is_valid_utf8(text)) {
      continue;
    }
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace velmora::lifecycle_event
