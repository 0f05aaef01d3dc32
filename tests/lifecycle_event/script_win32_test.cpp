// Hook scripts on Windows: a batch script runs with its output captured and nothing to read, and
// at its time limit everything it started ends with it (the script's job object).
#include <windows.h>
// windows.h first: the snapshot API needs its types.
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle_event/live_scripts.h"
#include "lifecycle_event/script.h"
#include "support/temp_dir.h"
#include "system/launch.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::testing::TempDir;

// The processes named `exe` that this test program started, through any number of parents: those
// of other test programs running beside it are not counted.
std::set<DWORD> started_here(const std::wstring& exe) {
  std::map<DWORD, DWORD> parent;
  std::set<DWORD> named;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    parent[entry.th32ProcessID] = entry.th32ParentProcessID;
    if (::lstrcmpiW(entry.szExeFile, exe.c_str()) == 0)
      named.insert(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  std::set<DWORD> ours;
  for (const DWORD pid : named) {
    DWORD up = pid;
    for (int depth = 0; depth < 16 && parent.contains(up); ++depth) {
      up = parent[up];
      if (up == ::GetCurrentProcessId()) {
        ours.insert(pid);
        break;
      }
    }
  }
  return ours;
}

// Termination is asynchronous: allow the process some seconds to go.
bool ends_soon(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr)
    return true;
  const bool ended = ::WaitForSingleObject(process, 20000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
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

// ping.exe stands for what a hook starts. Only the pings this test started count: other test
// programs may run their own at the same time.
TEST(ScriptWin32, AtTheTimeLimitTheScriptEndsWithEverythingItStarted) {
  TempDir dir;
  const fs::path script = dir.write("hang.cmd",
                                    "@echo off\r\n"
                                    "start /b ping -n 300 127.0.0.1 >nul\r\n"
                                    "ping -n 300 127.0.0.1 >nul\r\n");
  std::set<DWORD> seen;
  std::atomic<bool> finished = false;
  // While the script runs its pings can be traced to this process; once it is gone they cannot.
  std::thread watcher([&] {
    while (!finished) {
      seen.merge(started_here(L"ping.exe"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const ScriptRun r = run_script(script, std::chrono::seconds(10));
  finished = true;
  watcher.join();
  EXPECT_EQ(r.outcome, ScriptOutcome(std::string("timeout")));
  ASSERT_FALSE(seen.empty()) << "the script started no ping";
  for (const DWORD pid : seen)
    EXPECT_TRUE(ends_soon(pid)) << "ping " << pid << " still runs";
}

// A powershell.exe in the current directory and first on PATH: copies of hostname.exe, which
// fails on PowerShell's arguments. Only the system's own PowerShell may run a ".ps1" hook.
TEST(ScriptWin32, APowerShellHookRunsTheSystemsPowerShellOnly) {
  TempDir current;
  TempDir on_path;
  const fs::path impostor = system::system32_program(L"hostname.exe");
  fs::copy_file(impostor, current / "powershell.exe");
  fs::copy_file(impostor, on_path / "powershell.exe");
  const fs::path previous_dir = fs::current_path();
  const std::wstring previous_path = _wgetenv(L"PATH") != nullptr ? _wgetenv(L"PATH") : L"";
  fs::current_path(current.path());
  _wputenv_s(L"PATH", (on_path.path().wstring() + L";" + previous_path).c_str());
  TempDir dir;
  const ScriptRun r = run_script(dir.write("hook.ps1", "exit 0\r\n"), std::chrono::seconds(120));
  _wputenv_s(L"PATH", previous_path.c_str());
  fs::current_path(previous_dir);
  EXPECT_EQ(r.outcome, ScriptOutcome(0)) << r.log;
}

// Windows knows one variable whatever the case of its name: the agent's credentials never reach a
// hook, in any spelling.
TEST(ScriptWin32, CredentialsInAnySpellingNeverReachAHook) {
  _wputenv_s(L"Ulvax_Session_Token", L"secret-token");
  _wputenv_s(L"ulvax_secret_access_key", L"secret-key");
  TempDir dir;
  const ScriptRun r = run_script(dir.write("hook.cmd",
                                           "@echo off\r\n"
                                           "echo token=[%ULVAX_SESSION_TOKEN%]\r\n"
                                           "echo key=[%ULVAX_SECRET_ACCESS_KEY%]\r\n"),
                                 std::chrono::seconds(120));
  _wputenv_s(L"Ulvax_Session_Token", L"");
  _wputenv_s(L"ulvax_secret_access_key", L"");
  EXPECT_EQ(r.outcome, ScriptOutcome(0));
  // A batch file expands a variable that is not set to nothing.
  EXPECT_THAT(r.log, HasSubstr("[stdout]token=[]"));
  EXPECT_THAT(r.log, HasSubstr("[stdout]key=[]"));
  EXPECT_THAT(r.log, ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace velmora::lifecycle_event
