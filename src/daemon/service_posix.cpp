// POSIX layer of the service module: systemd stands in for the Service Control Manager.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "config/agent_config.h"
#include "daemon/service_body.h"
#include "daemon/service_systemd.h"
#include "system/env_ops.h"

// POSIX leaves this declaration to the program; the spawned systemctl gets the whole environment
// through it.
extern char** environ;

namespace velmora::daemon::windows_service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnitName = "velmoraagent.service";
constexpr std::string_view kServiceExists = "The specified service already exists.";
constexpr std::string_view kServiceMissing =
    "The specified service does not exist as an installed service.";

// Call this directly after the failing call, since a later library call may overwrite errno.
std::error_code errno_code() {
  return {errno, std::generic_category()};
}

// A non-zero `exit_status` is still a result at this level; only `systemctl` below turns it into
// an error.
struct ProcessResult {
  int exit_status = 0;
  std::string output;
};

// Runs `systemctl args...` with its output captured; stdin is /dev/null.
std::expected<ProcessResult, ServiceError> run_systemctl(const SystemdSettings& settings,
                                                         std::vector<std::string> args) {
  args.insert(args.begin(), settings.systemctl);
  // The pointers refer into the strings of `args`, so the program name is inserted first and
  // `args` must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both ends out of other children; a stray copy of the write end would hold
  // back the end of file that the read loop waits for. The copies made by dup2 lose the flag and
  // survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(ServiceError::os(errno_code()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output and standard error share one pipe, so an error text of systemctl lands in
  // `output` too.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  // A name without a slash is looked up on PATH, so the setting may be a bare name or a full path.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawnp returns its error number instead of setting errno.
    return std::unexpected(ServiceError::os({rc, std::generic_category()}));
  }
  ProcessResult result;
  char buf[4096];
  // Reads to the end of file before waiting for the child: in the other order a child with more
  // output than the pipe holds would block on its write while this process blocks in waitpid.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(ServiceError::os(errno_code()));
  }
  // A death by signal is mapped as shells do it, so SIGKILL (9) gives 137 and never looks like
  // success.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // systemctl ends its values with a newline; "inactive\n" has to become "inactive" for the exact
  // comparisons in `query_state` and `control_with`.
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == ' ')) {
    result.output.pop_back();
  }
  return result;
}

// Runs systemctl and turns a non-zero exit into an error carrying what systemctl said.
std::expected<std::string, ServiceError> systemctl(const SystemdSettings& settings,
                                                   std::vector<std::string> args) {
  // Joined before `args` is moved away, for the fallback message, for example "systemctl
  // daemon-reload exited with status 1".
  const std::string command = fmt::format("{}", fmt::join(args, " "));
  auto result = run_systemctl(settings, std::move(args));
  if (!result)
    return std::unexpected(result.error());
  if (result->exit_status != 0) {
    if (!result->output.empty())
      return std::unexpected(ServiceError::message(result->output));
    return std::unexpected(ServiceError::message(
        fmt::format("systemctl {} exited with status {}", command, result->exit_status)));
  }
  return std::move(result->output);
}

// Quotes an ExecStart word: systemd splits on blanks and expands "%" and "$".
std::string quote_exec_word(std::string_view word) {
  // The path /opt/a b$c becomes "/opt/a b$$c" with its quotes: one word, whose dollar sign systemd
  // reads literally.
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Just the distinctions `uninstall_with` needs: nothing to stop, a stop already under way, or a
// stop still to be requested.
enum class UnitState { Stopped, StopPending, Other };

// "active", "activating" and any state text not named here count as `Other`, so an unfamiliar
// state leads to a stop request and not to the removal of a unit that may be running.
std::expected<UnitState, ServiceError> query_state(const SystemdSettings& settings) {
  auto state =
      systemctl(settings, {"show", "--property=ActiveState", "--value", std::string(kUnitName)});
  if (!state)
    return std::unexpected(state.error());
  if (*state == "inactive" || *state == "failed")
    return UnitState::Stopped;
  if (*state == "deactivating")
    return UnitState::StopPending;
  return UnitState::Other;
}

// The stop control: SIGTERM stores into the flag of the running service body. Set before the
// handler is installed and never cleared, so the handler only ever reads a live pointer.
std::atomic<std::atomic<bool>*> g_service_flag{nullptr};

// Runs in signal context, so it does no more than load and store atomics; logging, allocation or
// locks do not belong here.
extern "C" void on_stop_signal(int) {
  if (std::atomic<bool>* flag = g_service_flag.load())
    flag->store(true);
}

// Each report is one datagram of newline-separated assignments. With Type=notify the unit counts
// as starting until READY=1 arrives, so `start_pending` changes only the status text.
class NotifyStatusReporter final : public StatusReporter {
 public:
  std::expected<void, ServiceError> start_pending() override { return notify("STATUS=Starting"); }
  std::expected<void, ServiceError> running() override { return notify("READY=1\nSTATUS=Running"); }
  std::expected<void, ServiceError> stopped(int exit_code) override {
    return notify(fmt::format("STOPPING=1\nSTATUS=Stopped\nEXIT_STATUS={}", exit_code));
  }
  void stopping(std::chrono::milliseconds remaining) override {
    // A lost message costs only the extension; the unit's own stop time-out still holds.
    (void)notify(extend_timeout_message(remaining));
  }
};

}  // namespace

// A variable that is set but empty counts as unset; otherwise an empty unit directory would make
// `unit_path` relative to the working directory.
SystemdSettings systemd_settings() {
  const system::SystemEnvOps env;
  SystemdSettings settings{"/etc/systemd/system", "systemctl"};
  if (auto dir = env.get("VELMORA_SYSTEMD_UNIT_DIR"); dir && !dir->empty())
    settings.unit_dir = *dir;
  if (auto program = env.get("VELMORA_SYSTEMCTL"); program && !program->empty()) {
    settings.systemctl = *program;
  }
  return settings;
}

fs::path unit_path(const SystemdSettings& settings) {
  return settings.unit_dir / kUnitName;
}

std::string unit_file_contents(const fs::path& exe, std::uint64_t kill_agent_max_wait_seconds) {
  // The limit is compared by subtraction because the sum itself could wrap round to a tiny
  // time-out. A wait of 7200 seconds gives 7500.
  const std::uint64_t stop_timeout =
      kill_agent_max_wait_seconds > UINT64_MAX - kStopTimeoutMarginSeconds
          ? UINT64_MAX
          : kill_agent_max_wait_seconds + kStopTimeoutMarginSeconds;
  // The arguments fill the placeholders in order: description, executable, stop time-out, restart
  // pause. Type=notify also makes systemd set NOTIFY_SOCKET, by which `try_run` recognises a
  // service start.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Documentation=man:velmora-agent(8)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} run-as-service\n"
      "KillMode=process\n"
      "TimeoutStopSec={}\n"
      "Restart=on-failure\n"
      "RestartSec={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDisplayName, quote_exec_word(exe.string()), stop_timeout, kRestartSeconds);
}

std::string extend_timeout_message(std::chrono::milliseconds remaining) {
  // With 60000 ms left this is 60000000 + 300000000, so the message reads
  // EXTEND_TIMEOUT_USEC=360000000.
  const auto extension =
      std::chrono::microseconds(remaining) + std::chrono::seconds(kStopTimeoutMarginSeconds);
  return fmt::format("EXTEND_TIMEOUT_USEC={}", extension.count());
}

std::expected<void, ServiceError> install_executable(const fs::path& exe,
                                                     std::uint64_t kill_agent_max_wait_seconds,
                                                     const SystemdSettings& settings) {
  const std::string text = exe.string();
  if (!system::is_valid_utf8(text)) {
    return std::unexpected(ServiceError::message(
        fmt::format("Service binary path contains non-Unicode characters: {}", text)));
  }
  // A plain text comparison, which is why `exe` must be canonical: a path with ".." or a link
  // could begin with the prefix and still lead elsewhere. The prefix's final slash keeps out
  // sibling directories such as /opt/Tandrel/Velmora2.
  if (!text.starts_with(kRequiredLocation)) {
    return std::unexpected(ServiceError::message(fmt::format(
        "Refusing to register service binary from a potentially writable location: {}. Install "
        "under {} first.",
        text, kRequiredLocation)));
  }
  const std::string unit = unit_file_contents(exe, kill_agent_max_wait_seconds);
  // O_EXCL makes the existence check and the creation one step, so an existing unit is never
  // overwritten, even when two installs run at once.
  const int fd = ::open(unit_path(settings).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST)
      return std::unexpected(ServiceError::message(std::string(kServiceExists)));
    return std::unexpected(ServiceError::os(errno_code()));
  }
  const ssize_t written = ::write(fd, unit.data(), unit.size());
  // Saved before the close below, which may change errno.
  const std::error_code write_error = written < 0 ? errno_code() : std::error_code{};
  if (::close(fd) != 0 || written != static_cast<ssize_t>(unit.size())) {
    return std::unexpected(ServiceError::os(write_error ? write_error : errno_code()));
  }
  // systemd must read the new file before the unit is enabled. Enabling only links it into
  // multi-user.target, so nothing starts now.
  if (auto reloaded = systemctl(settings, {"daemon-reload"}); !reloaded) {
    return std::unexpected(reloaded.error());
  }
  if (auto enabled = systemctl(settings, {"enable", std::string(kUnitName)}); !enabled) {
    return std::unexpected(enabled.error());
  }
  return {};
}

std::expected<void, ServiceError> install(const config::AgentConfig& config) {
  std::error_code ec;
  // Resolves to the file behind the running process, whatever link or relative name it was started
  // by, which gives `install_executable` the canonical path it requires.
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(ServiceError::os(ec));
  return install_executable(exe, config.kill_agent_max_wait_time_seconds, systemd_settings());
}

std::expected<void, ServiceError> uninstall_with(const SystemdSettings& settings,
                                                 system::Clock& clock) {
  std::error_code ec;
  if (!fs::exists(unit_path(settings), ec)) {
    // `exists` gives false both for a missing file and for a failed lookup; only the latter sets
    // `ec`, so an unreadable directory is not reported as a missing service.
    if (ec)
      return std::unexpected(ServiceError::os(ec));
    return std::unexpected(ServiceError::message(std::string(kServiceMissing)));
  }
  auto state = query_state(settings);
  if (!state)
    return std::unexpected(state.error());
  if (*state != UnitState::Stopped) {
    // A unit that is already deactivating gets no second stop request and goes straight to the
    // wait.
    if (*state == UnitState::Other) {
      // --no-block: the wait below is ours, with its own limit.
      if (auto stopped = systemctl(settings, {"stop", "--no-block", std::string(kUnitName)});
          !stopped) {
        return std::unexpected(stopped.error());
      }
    }
    const auto started = clock.now();
    for (;;) {
      clock.sleep_for(std::chrono::milliseconds(500));
      state = query_state(settings);
      if (!state)
        return std::unexpected(state.error());
      if (*state == UnitState::Stopped)
        break;
      // Checked after the state, so a stop seen on the last poll still succeeds. If only the
      // sleeps take time, the poll at 30.0 seconds passes and the one at 30.5 gives up, leaving
      // the unit enabled and its file in place.
      if (clock.now() - started > std::chrono::seconds(30)) {
        return std::unexpected(ServiceError::message("Timed out waiting for service to stop"));
      }
    }
  }
  // Disabling comes before the removal because systemctl reads the unit's [Install] section to
  // find the links to delete. The reload comes last so that systemd drops the removed unit.
  if (auto disabled = systemctl(settings, {"disable", std::string(kUnitName)}); !disabled) {
    return std::unexpected(disabled.error());
  }
  fs::remove(unit_path(settings), ec);
  if (ec)
    return std::unexpected(ServiceError::os(ec));
  if (auto reloaded = systemctl(settings, {"daemon-reload"}); !reloaded) {
    return std::unexpected(reloaded.error());
  }
  return {};
}

std::expected<void, ServiceError> uninstall(system::Clock& clock) {
  return uninstall_with(systemd_settings(), clock);
}

std::expected<std::string, ServiceError> control_with(const SystemdSettings& settings,
                                                      ServiceControl what) {
  auto loaded =
      systemctl(settings, {"show", "--property=LoadState", "--value", std::string(kUnitName)});
  if (!loaded)
    return std::unexpected(loaded.error());
  // `systemctl show` succeeds even for a unit it does not know and prints "not-found", so the exit
  // status alone cannot tell whether the service is installed.
  if (*loaded != "loaded") {
    return std::unexpected(ServiceError::message(
        "The service 'velmoraagent' is not installed; run `velmora-agent install-service` "
        "first"));
  }
  const auto [verb, done] = what == ServiceControl::Start  ? std::pair{"start", "started"}
                            : what == ServiceControl::Stop ? std::pair{"stop", "stopped"}
                                                           : std::pair{"restart", "restarted"};
  // No --no-block here, unlike in `uninstall_with`: the success text is given only after systemctl
  // has waited for the job.
  if (auto controlled = systemctl(settings, {verb, std::string(kUnitName)}); !controlled)
    return std::unexpected(controlled.error());
  return fmt::format("Service 'velmoraagent' {}", done);
}

// Opens a fresh socket for each message, so no connection is kept between reports and a failed one
// does not affect the next.
std::expected<void, ServiceError> notify(std::string_view message) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || socket_name[0] == '\0') {
    return std::unexpected(ServiceError::message("NOTIFY_SOCKET is not set"));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_name);
  // The name must leave at least one byte of `sun_path` free, so that the zeroed rest of `addr`
  // terminates a file system path.
  if (length >= sizeof addr.sun_path) {
    return std::unexpected(ServiceError::os(std::make_error_code(std::errc::filename_too_long)));
  }
  std::memcpy(addr.sun_path, socket_name, length);
  // A leading "@" names a socket in the abstract namespace.
  if (addr.sun_path[0] == '@')
    addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(ServiceError::os(errno_code()));
  // Counts the name without a terminating zero. In the abstract namespace every counted byte
  // belongs to the name, so one extra zero would address another socket; "@abc" counts four bytes,
  // the first replaced by zero.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addr_len);
  const std::error_code error = sent < 0 ? errno_code() : std::error_code{};
  ::close(fd);
  if (error)
    return std::unexpected(ServiceError::os(error));
  return {};
}

std::expected<RunOutcome, ServiceError> try_run() {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  // Decided before the handler is installed, so a process that goes on as a console worker keeps
  // its own SIGTERM handling.
  if (socket_name == nullptr || socket_name[0] == '\0') {
    return RunOutcome::NotStartedByServiceManager;
  }
  // The control handler: SIGTERM is the service manager's stop. It only sets the flag; the
  // service reports stopped once the worker has returned.
  // One service run per process; the flag outlives it so a late signal finds it alive.
  static const ShutdownFlag shutdown;
  g_service_flag.store(shutdown.shared().get());
  // The flags stay 0, so without SA_RESTART a blocking call that the signal interrupts can return
  // EINTR.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0) {
    return std::unexpected(ServiceError::os(errno_code()));
  }
  // The lambda needs no capture because `shutdown` is static; the reporter lives on this thread's
  // stack for the whole run.
  std::thread body([] {
    NotifyStatusReporter status;
    run_service_body(status, shutdown);
  });
  body.join();
  // Says only that the body has ended, not that it succeeded; `exit_status` tells that.
  return RunOutcome::RanAsService;
}

}  // namespace velmora::daemon::windows_service
