// Hook scripts on Windows: a batch script runs with its output captured and nothing to read, and
// at its time limit everything it started ends with it (the script's job object).
#include <windows.h>
// windows.h first: the snapshot API needs its types.
#include <tlhelp32.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle_event/live_scripts.h"
#include "lifecycle_event/script.h"
#include "support/temp_dir.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::testing::TempDir;

// How many processes of the program named `exe` run in this Wine prefix or Windows session.
std::size_t running(const std::wstring& exe) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return 0;
  std::size_t n = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (::lstrcmpiW(entry.szExeFile, exe.c_str()) == 0)
      ++n;
  }
  ::CloseHandle(snapshot);
  return n;
}

// Termination is asynchronous: allow the processes some seconds to go.
bool none_left_soon(const std::wstring& exe) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running(exe) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return running(exe) == 0;
}

struct ScriptRun {
  ScriptOutcome outcome;
  std::string log;
};

ScriptRun run_script(const fs::path& script, std::chrono::seconds timeout) {
  auto log = std::make_shared<SharedScriptRunLog>(ScriptRunLog::in_memory());
  const Script s = Script::with_env_policy(script, std::nullopt, false, {}, {}, log);
  ScriptOutcome outcome = s.execute(timeout);
  std::string text;
  for (const std::string& line : log->entries())
    text += line;
  return {std::move(outcome), std::move(text)};
}

TEST(ScriptWin32, ABatchScriptRunsWithItsOutputCapturedAndNothingToRead) {
  TempDir dir;
  const fs::path script = dir.write("hook.cmd",
                                    "@echo off\r\n"
                                    "echo to stdout\r\n"
                                    "echo to stderr 1>&2\r\n"
                                    "set /p line=\r\n"
                                    "echo read [%line%]\r\n"
                                    "exit /b 3\r\n");
  const ScriptRun r = run_script(script, std::chrono::seconds(120));
  EXPECT_EQ(r.outcome, ScriptOutcome(3));
  EXPECT_THAT(r.log, HasSubstr("[stdout]to stdout"));
  EXPECT_THAT(r.log, HasSubstr("[stderr]to stderr"));
  EXPECT_THAT(r.log, HasSubstr("[stdout]read []"));
}

// ping.exe stands for what a hook starts: no other test runs it.
TEST(ScriptWin32, AtTheTimeLimitTheScriptEndsWithEverythingItStarted) {
  ASSERT_EQ(running(L"ping.exe"), 0u) << "a ping.exe from elsewhere would blur the count";
  TempDir dir;
  const fs::path script = dir.write("hang.cmd",
                                    "@echo off\r\n"
                                    "start /b ping -n 300 127.0.0.1 >nul\r\n"
                                    "ping -n 300 127.0.0.1 >nul\r\n");
  const ScriptRun r = run_script(script, std::chrono::seconds(3));
  EXPECT_EQ(r.outcome, ScriptOutcome(std::string("timeout")));
  EXPECT_TRUE(none_left_soon(L"ping.exe"));
}

}  // namespace
}  // namespace velmora::lifecycle_event
