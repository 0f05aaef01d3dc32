/*
 * Forks a python3 child with pipes as its standard input and output, and blocks until its first
 * output line gives the port. The write end of the input pipe stays open as long as the object
 * lives; the destructor closes it to ask the child to exit, waits, then kills and reaps it.
 */
#include "support/fake_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace velmora::testing {

struct FakeServer::Process {
  pid_t pid = -1;
  int stdin_fd = -1;
};

FakeServer::FakeServer(const std::string& script, const std::vector<std::string>& args) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string path = std::string(VELMORA_FAKES_DIR) + "/" + script;
  std::vector<std::string> argv_s{"python3", path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Points into the strings of argv_s, which must not change from here on.
  std::vector<char*> argv;
  for (std::string& s : argv_s)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  process_ = std::make_unique<Process>();
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copies made by dup2 lack the close-on-exec flag, so descriptors 0 and 1 survive execvp.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execvp("python3", argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // With this copy open, a child that died early would never show as end of file.
  close(out_pipe[1]);
  process_->pid = pid;
  process_->stdin_fd = in_pipe[1];

  std::string line;
  char c = 0;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n')
    line.push_back(c);
  close(out_pipe[0]);
  if (line.rfind("PORT ", 0) != 0) {
    throw std::runtime_error(fmt::format("stand-in {} did not start: '{}'", script, line));
  }
  port_ = std::atoi(line.c_str() + 5);
}

FakeServer::~FakeServer() {
  if (!process_)
    return;
  const pid_t pid = process_->pid;
  if (process_->stdin_fd >= 0)
    close(process_->stdin_fd);
  if (pid > 0) {
    // Give it a moment to exit on its own, then make sure.
    for (int i = 0; i < 50; ++i) {
      // Up to 50 polls 20 ms apart, about one second.
      if (waitpid(pid, nullptr, WNOHANG) == pid)
        return;
      usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace velmora::testing
