#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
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

#include "lifecycle_event/deadline_joiner.h"
#include "lifecycle_event/process_ops.h"
#include "lifecycle_event/script_process.h"
#include "system/env_ops.h"

extern char** environ;

namespace velmora::lifecycle_event {
namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor to poll, the end of the process is noticed within this tick.
constexpr std::chrono::milliseconds kExitPollTick{50};

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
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

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The two output pipes and the process descriptor, serviced by one poll() loop.
class OutputPump {
 public:
  OutputPump(Fd out, Fd err, Fd pidfd, OutputLineWriter& out_writer, OutputLineWriter& err_writer)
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
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (watch_exit) {
      if (pidfd_.valid()) {
        fds[n] = {pidfd_.get(), POLLIN, 0};
        owners[n++] = nullptr;
      } else {
        wait = std::min(wait, kExitPollTick);
      }
    }
    const int timeout_ms = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
    if (::poll(fds.data(), n, timeout_ms) <= 0) {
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
    Fd fd;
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
  Fd pidfd_;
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
void finish_failed_run(pid_t pid, bool exited) {
  ::kill(-pid, SIGKILL);
  if (exited) {
    reap(pid);
  } else {
    std::thread([pid] { reap(pid); }).detach();
  }
}

std::string timeout_ending(pid_t pid, OutputPump& pump, const TerminationWaits& waits) {
  const auto id = static_cast<std::uint32_t>(pid);
  kill_process_group(id);
  bool exited = wait_for_exit(pid, pump, waits.after_kill);
  if (!exited) {
    force_kill_process_group(id);
    exited = wait_for_exit(pid, pump, waits.after_force_kill);
  }
  finish_failed_run(pid, exited);
  return std::string(kTimeoutFailure);
}

class SpawnSetup {
 public:
  SpawnSetup(int out_fd, int err_fd) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO);
    // Descriptors some other part of the agent opened without close-on-exec stay with the agent.
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

    ::posix_spawnattr_init(&attr_);
    ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attr_, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    // Signals the agent ignores or handles must not stay ignored in the script.
    sigset_t all;
    ::sigfillset(&all);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

}  // namespace

ProcessOutcome run_script_process(const ScriptCommand& command, const Environment& env,
                                  std::chrono::seconds timeout, OutputLineWriter& stdout_writer,
                                  OutputLineWriter& stderr_writer, const TerminationWaits& waits) {
  auto out = make_pipe();
  if (!out) {
    return os_error_text(out.error());
  }
  auto err = make_pipe();
  if (!err) {
    return os_error_text(err.error());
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
  for (const auto& [name, value] : env) {
    env_storage.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : env_storage) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawn_error = 0;
  {
    const SpawnSetup setup(out->write.get(), err->write.get());
    spawn_error = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(),
                                 argv.data(), envp.data());
  }
  out->write.reset();
  err->write.reset();
  if (spawn_error != 0) {
    return os_error_text(spawn_error);
  }

  const DeadlineJoiner deadline(timeout);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  OutputPump pump(std::move(out->read), std::move(err->read), std::move(pidfd), stdout_writer,
                  stderr_writer);

  std::optional<ExitStatus> status;
  while (true) {
    auto peeked = peek_exit(pid);
    if (!peeked) {
      finish_failed_run(pid, false);
      return os_error_text(peeked.error());
    }
    if (*peeked) {
      status = *peeked;
      break;
    }
    if (deadline.passed()) {
      return timeout_ending(pid, pump, waits);
    }
    pump.pump_once(deadline.deadline(), true);
  }

  while (pump.outputs_open()) {
    if (deadline.passed()) {
      finish_failed_run(pid, true);
      return std::string(kOutputsLeftOpenFailure);
    }
    pump.pump_once(deadline.deadline(), false);
  }
  reap(pid);
  return ProcessExited{static_cast<std::uint32_t>(pid), status->exit_code, status->result_code};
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

std::optional<std::filesystem::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace velmora::lifecycle_event
