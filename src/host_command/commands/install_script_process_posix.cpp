/*
 * Starts a program with `posix_spawn`, collects its two output streams through pipes and reports
 * how it ended; also creates a private temporary directory and appends records to a file.
 * `run_captured` builds the environment and arguments, spawns, closes its own write ends, drains
 * both pipes and only then waits for the process. That order keeps parent and child from blocking
 * each other. System call failures come back as error codes, and `UniqueFd` closes descriptors on
 * the way out.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "host_command/commands/install_script_process.h"
#include "system/unique_fd_posix.h"

extern char** environ;

namespace velmora::host_command {

namespace {

using system::UniqueFd;

// Call it right after the failing call, since a later library call may overwrite `errno`.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::expected<void, std::error_code> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  std::array<int, 2> fds{};
  // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile; a
  // stray copy of a write end would hold back end of file in `drain`.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(last_error());
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

// Reads both pipes until each reaches end of file.
void drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
  std::array<char, 8192> buffer{};
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    // `poll` ignores negative descriptors, so a pipe that is already closed drops out while the
    // other is still read. Waiting on both keeps the child from stalling on a full stderr pipe
    // while only stdout is read.
    std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (auto [fd, pfd, sink] :
         {std::tuple{&out_fd, fds[0], &out}, std::tuple{&err_fd, fds[1], &err}}) {
      // Any event leads to a read, not just `POLLIN`: a hang-up is reported unasked, and the read
      // then returns the remaining data or 0.
      if (fd->get() < 0 || pfd.revents == 0) {
        continue;
      }
      ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
      if (n > 0) {
        sink->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file and read errors both close the pipe, which is what ends the outer loop; an
        // interrupted read leaves it open for the next round.
        fd->reset();
      }
    }
  }
}

}  // namespace

std::optional<std::string_view> self_update_refusal() {
  return std::nullopt;
}

std::expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         std::string_view env_name,
                                                         std::string_view env_value) {
  std::vector<std::string> env_strings;
  // The "=" belongs to the prefix: replacing `ABC` removes "ABC=1" but keeps "ABCD=1".
  const std::string prefix = std::string(env_name) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) {
      env_strings.emplace_back(*entry);
    }
  }
  env_strings.push_back(prefix + std::string(env_value));
  // Pointers are taken only once `env_strings` is complete, because growing the vector could move
  // the strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);

  std::string program_text = program.string();
  std::vector<std::string> argv_strings{program_text};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);

  UniqueFd out_read, out_write, err_read, err_write;
  if (auto made = make_pipe(out_read, out_write); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = make_pipe(err_read, err_write); !made) {
    return std::unexpected(made.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // `dup2` leaves close-on-exec off on the copies, so streams 1 and 2 survive into the program.
  // These actions run in the order added, so the closing of 3 and up has to come last.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // The script gets the three standard streams and nothing else the agent holds open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  int spawned =
      ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawn` returns the error number itself, so `errno` is not consulted.
  if (spawned != 0) {
    return std::unexpected(std::error_code(spawned, std::generic_category()));
  }
  // While the parent held a write end, its own reads would never reach end of file.
  out_write.reset();
  err_write.reset();

  CapturedRun run{-1, {}, {}};
  // Waiting first could hang, as a child with a full pipe can't exit. Draining lasts until every
  // holder of the write ends has closed them, including background processes that inherited them.
  drain(out_read, err_read, run.stdout_bytes, run.stderr_bytes);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  // `exit 3` gives 3; a process killed by a signal gives -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(
    std::string_view purpose) {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    return std::unexpected(error);
  }
  std::string pattern = (base / fmt::format("velmora-agent-{}-XXXXXX", purpose)).string();
  // `mkdtemp` replaces the six X characters in `pattern` itself and creates the directory with
  // mode 0700, so `pattern` holds the final path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(last_error());
  }
  return std::filesystem::path(pattern);
}

std::expected<void, std::error_code> append_with_one_write(const std::filesystem::path& path,
                                                           std::string_view record) {
  // `O_APPEND` places the write at the current end of the file, whoever else appends. `O_NOFOLLOW`
  // covers the last path component only; links among the parent directories are followed.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) {
    return std::unexpected(last_error());
  }
  ssize_t written = ::write(fd.get(), record.data(), record.size());
  if (written < 0) {
    return std::unexpected(last_error());
  }
  // A short write is reported rather than continued, which keeps to one write; the part already
  // written stays in the file.
  if (static_cast<std::size_t>(written) != record.size()) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return {};
}

}  // namespace velmora::host_command
