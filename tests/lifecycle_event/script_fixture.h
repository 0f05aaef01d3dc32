// Helpers for tests that run real hook scripts.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "deployment_specification/deployment_spec.h"
#include "lifecycle_event/lifecycle_event_executor.h"
#include "support/temp_dir.h"

namespace velmora::lifecycle_event::test {

// Writes an executable shell script below `dir`.
inline std::filesystem::path write_script(const velmora::testing::TempDir& dir,
                                          std::string_view relative, std::string_view body) {
  const std::filesystem::path path = dir.write(relative, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

inline deployment_specification::DeploymentSpec make_spec() {
  deployment_specification::DeploymentSpec spec;
  spec.deployment_id = "d-1";
  spec.deployment_group_id = "g-1";
  spec.deployment_group_name = "web";
  spec.application_name = "shop";
  spec.revision = deployment_specification::BluvoRevision{"bucket", "key.tgz", "tgz", std::nullopt,
                                                          std::nullopt};
  return spec;
}

// A deployment directory holding an unpacked revision with this AppSpec and these shell scripts.
inline std::filesystem::path make_deployment(
    const velmora::testing::TempDir& dir, std::string_view name, std::string_view hooks,
    const std::vector<std::pair<std::string, std::string>>& scripts = {}) {
  dir.write(std::string(name) + "/deployment-archive/appspec.yml",
            "version: 0.0\nos: linux\nhooks:\n" + std::string(hooks));
  for (const auto& [relative, body] : scripts) {
    write_script(dir, std::string(name) + "/deployment-archive/" + relative, body);
  }
  return dir / name;
}

// Runs `event` of the deployment in `current` with the script path check on or off: it succeeds,
// or, when `message` is given, fails with ScriptMissing and that message.
inline void expect_path_check(const std::filesystem::path& current, LifecycleEventType::Kind event,
                              bool reject_path_traversal,
                              const std::optional<std::string>& message) {
  auto executor = LifecycleEventExecutor::create(LifecycleEventType(event), make_spec(), current,
                                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(executor.has_value());
  executor->with_reject_path_traversal(reject_path_traversal);
  auto result = executor->execute();
  if (!message) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), ErrorCode::ScriptMissing);
  EXPECT_EQ(result.error().message(), *message);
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

// Asks `condition` every 10 ms for up to two seconds: what signals do is seen a moment later.
template <typename Condition>
bool soon(Condition condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits up to two seconds for the process to go (signals are delivered asynchronously).
inline bool process_gone_soon(pid_t pid) {
  return soon([pid] { return !process_running(pid); });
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
