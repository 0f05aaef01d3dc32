// Helpers for tests that run real hook scripts.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace velmora::lifecycle_event::test {

// Writes an executable shell script below `dir`.
inline std::filesystem::path write_script(const velmora::testing::TempDir& dir,
                                          std::string_view relative, std::string_view body) {
  const std::filesystem::path path = dir.write(relative, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// False once the process is gone or only a zombie waiting to be collected.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) {
    return false;
  }
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z' &&
         content[close + 2] != 'X';
}

// Waits up to two seconds for the process to go (signals are delivered asynchronously).
inline bool process_gone_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!process_running(pid)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  pid_t pid = 0;
  while (in >> pid) {
    pids.push_back(pid);
  }
  return pids;
}

// The log lines without their "YYYY-MM-DD HH:MM:SS " stamp and newline.
inline std::vector<std::string> unstamped(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string text = line.size() > 20 ? line.substr(20) : line;
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace velmora::lifecycle_event::test
