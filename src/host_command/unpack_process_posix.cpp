/*
 * Runs a program through fork and execvp, waits for it and returns its exit code with what it
 * wrote to standard error; its standard output is read and dropped. A third pipe carries the errno
 * of a failed start: a successful exec closes it, so the parent reads either an errno or end of
 * file. The parent must close its write ends first, then drain the output, then wait for the child
 * and read that pipe.
 */
#include "host_command/unpack_process.h"
#include "system/unique_fd_posix.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::host_command {
namespace {

using system::UniqueFd;

// Both ends are close-on-exec from birth, so a fork in another thread cannot leak them into its
// program. The copies that dup2 makes in the child lose the flag and survive the exec.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

ProgramStartError start_error(int err) {
  return ProgramStartError{err == ENOENT, std::error_code(err, std::generic_category())};
}

// Marks every descriptor above standard error close-on-exec: whatever another thread of the agent
// opened without the flag (a log, a bundle) must never reach the program.
void close_inherited_on_exec(long open_max) {
  // Marking instead of closing keeps `status_fd` usable until the exec succeeds. The loop below
  // serves when this call fails.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  for (int fd = STDERR_FILENO + 1; fd < open_max; ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(int out_fd, int err_fd, int status_fd, long open_max,
                             char* const argv[]) {
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    const int err = errno;
    [[maybe_unused]] const ssize_t n = ::write(status_fd, &err, sizeof err);
    ::_exit(127);
  }
  close_inherited_on_exec(open_max);
  ::execvp(argv[0], argv);
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::expected<ProgramResult, ProgramStartError> run_program(const std::string& program,
                                                            const std::vector<std::string>& args) {
  // `argv` points into these strings, so they must stay unchanged until the exec. They are built
  // before the fork because allocating is not async-signal-safe.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);

  UniqueFd out_r, out_w, err_r, err_w, status_r, status_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(status_r, status_w)) {
    return std::unexpected(start_error(errno));
  }
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(start_error(errno));
  }
  if (pid == 0) {
    exec_child(out_w.get(), err_w.get(), status_w.get(), open_max, argv.data());
  }
  // While the parent holds a write end, its reads never reach end of file.
  out_w.reset();
  err_w.reset();
  status_w.reset();

  ProgramResult result;
  // Both pipes are drained together: a chatty program must never block on a full pipe.
  std::array<pollfd, 2> fds{pollfd{out_r.get(), POLLIN, 0}, pollfd{err_r.get(), POLLIN, 0}};
  int open_count = 2;
  std::array<char, 16384> buf{};
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll skips a negative descriptor. A hang-up also sets `revents`, and the read then returns
      // 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        if (i == 1) {
          result.standard_error.append(buf.data(), static_cast<std::size_t>(n));
        }
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(status_r.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  // A full errno means the program never ran, so the child's own exit code 127 is not reported.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    return std::unexpected(start_error(exec_errno));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velmora::host_command
