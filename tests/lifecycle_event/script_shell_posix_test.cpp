/*
 * Runs real shell scripts through Script and checks the outcome, the logged lines and which
 * processes are left. Each test writes a script into its TempDir, and the run helper executes it
 * with a time limit and returns the outcome together with the log's tail. Scripts report process
 * ids through files beside them, so a test can look for survivors after execute has returned.
 * Output too large for the tail is read from a log file instead.
 */
#include "lifecycle_event/script.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle_event/script_fixture.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using test::process_gone_soon;
using test::process_running;
using test::read_pids;
using test::unstamped;
using test::write_script;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::read_file;
using velmora::testing::TempDir;

// Replaces the default waits in each Script that run builds, so that tests which must force
// processes to end stay short.
constexpr TerminationWaits kShortWaits{std::chrono::milliseconds(300),
                                       std::chrono::milliseconds(300)};

// The outcome holds either an exit code or a text such as "timeout". The lines come from the log's
// tail, so they are missing whatever no longer fitted into its 2048 bytes.
struct RunResult {
  ScriptOutcome outcome;
  std::vector<std::string> lines;  // unstamped
};

// Without a log the run gets a fresh one in memory. A caller that needs the full output passes a
// log opened on a file and reads that file afterwards.
RunResult run(const fs::path& script, std::chrono::seconds timeout, const Environment& env = {},
              ScriptPolicy policy = {}, std::shared_ptr<SharedScriptRunLog> log = nullptr) {
  if (!log) {
    log = std::make_shared<SharedScriptRunLog>(ScriptRunLog::in_memory());
  }
  Script s = Script::with_env_policy(script, std::nullopt, false, env, policy, log);
  s.with_termination_waits(kShortWaits);
  ScriptOutcome outcome = s.execute(timeout);
  return {std::move(outcome), unstamped(log->entries())};
}

TEST(Script, CapturesOutputLinesWithTheirStreamPrefix) {
  TempDir dir;
  const auto script =
      write_script(dir, "s.sh", "echo done\nprintf '\\033[31mred\\033[0m\\r\\n' >&2\necho\n");
  const RunResult r = run(script, std::chrono::seconds(5));
  EXPECT_EQ(r.outcome, ScriptOutcome(0));
  // The order is left open because the two streams are separate and their lines may arrive either
  // way round. The bare echo adds no entry: empty lines are not logged.
  EXPECT_THAT(r.lines, ::testing::UnorderedElementsAre("[stdout]done", "[stderr]red"));
}

// A line is cut into pieces so that output without newlines cannot grow a buffer without bound:
// 100000 bytes become 65536 + 34464. Each piece is logged as a line with its own timestamp and
// prefix.
TEST(Script, LineWithoutNewlineIsCutAt65536Bytes) {
  TempDir dir;
  const auto script = write_script(dir, "s.sh", "head -c 100000 /dev/zero | tr '\\0' a\n");
  auto log = std::make_shared<SharedScriptRunLog>(*ScriptRunLog::open(dir / "logs/scripts.log"));
  const RunResult r = run(script, std::chrono::seconds(5), {}, {}, log);
  EXPECT_EQ(r.outcome, ScriptOutcome(0));
  std::istringstream file(read_file(dir / "logs/scripts.log"));
  std::vector<std::size_t> lengths;
  for (std::string line; std::getline(file, line);) {
    // The placeholder has the length of the real timestamp and prefix, 28 characters, which leaves
    // the length of the script's own text.
    lengths.push_back(line.size() - std::string_view("YYYY-MM-DD HH:MM:SS [stdout]").size());
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{65536, 34464}));
  EXPECT_TRUE(r.lines.empty()) << "lines above 2048 bytes never stay in the tail";
}

TEST(Script, NonZeroExitIsTheResultAndLogsDiagnostics) {
  TempDir dir;
  const auto script = write_script(dir, "s.sh", "exit 3\n");
  // The capture has to exist before the run, since it is the run that writes these messages.
  logging::CaptureLogs logs;
  const RunResult r = run(script, std::chrono::seconds(5));
  EXPECT_EQ(r.outcome, ScriptOutcome(3));
  EXPECT_THAT(logs.lines(),
              Contains(::testing::MatchesRegex(
                  R"(DEBUG Script failed\. Diagnostics: pid=[1-9][0-9]*, exitstatus=3)")));
  EXPECT_TRUE(logs.contains("INFO Lifecycle script user context switch"));
  EXPECT_TRUE(logs.contains("target_user=(self)"));
}

// Each process writes its own pid: the inner program is in single quotes, so its $$ is expanded by
// the inner sh. D is exported because $0 inside sh -c no longer names the script's path.
TEST(Script, TimeoutKillsTheWholeProcessGroup) {
  TempDir dir;
  // The grandchild ignores SIGTERM; the script itself does not.
  const auto script = write_script(dir, "s.sh",
                                   "export D=\"${0%/*}\"\n"
                                   "sh -c 'trap \"\" TERM; echo $$ >> \"$D/pids\"; sleep 30' &\n"
                                   "echo $$ >> \"${0%/*}/pids\"\necho started\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run(script, std::chrono::seconds(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, ScriptOutcome(std::string("timeout")));
  // The upper bound lies well below the 30 second sleeps, so passing means the processes were
  // ended and not waited out.
  EXPECT_LT(elapsed, std::chrono::seconds(11));
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_THAT(r.lines, Contains("[stdout]started"));
  const auto pids = read_pids(dir / "pids");
  // Both pids must be there, or the loop below would pass without having looked at the grandchild.
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) {
    EXPECT_TRUE(process_gone_soon(pid)) << pid;
  }
}

// An ignored signal stays ignored across exec, so the sleep ignores SIGTERM as well as the shell.
// Only SIGKILL can end the two before the sleep is over.
TEST(Script, ScriptIgnoringTermIsForceKilled) {
  TempDir dir;
  const auto script =
      write_script(dir, "s.sh", "trap '' TERM\necho $$ > \"${0%/*}/pid\"\nsleep 30\n");
  logging::CaptureLogs logs;
  const RunResult r = run(script, std::chrono::seconds(1));
  EXPECT_EQ(r.outcome, ScriptOutcome(std::string("timeout")));
  const auto pids = read_pids(dir / "pid");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_gone_soon(pids[0]));
}

// The script itself exits with 0 at once, but the sleep has inherited its stdout and stderr, so
// the pipes do not reach end of file. When the limit passes, that decides the outcome instead of
// the exit code.
TEST(Script, BackgroundChildHoldingThePipeLeavesOutputsOpen) {
  TempDir dir;
  const auto script = write_script(dir, "s.sh", "sleep 30 &\necho $! > \"${0%/*}/pid\"\nexit 0\n");
  const RunResult r = run(script, std::chrono::seconds(1));
  EXPECT_EQ(r.outcome, ScriptOutcome(std::string("outputs_left_open")));
  const auto pids = read_pids(dir / "pid");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_gone_soon(pids[0])) << "a failed run leaves nothing behind";
}

// The counterpart of the test above: with its output redirected the child holds no pipe, so the
// run finishes with the script's exit code and leaves the child alone.
TEST(Script, DetachedChildWithClosedOutputKeepsRunning) {
  TempDir dir;
  const auto script =
      write_script(dir, "s.sh", "sleep 30 >/dev/null 2>&1 &\necho $! > \"${0%/*}/pid\"\nexit 0\n");
  const RunResult r = run(script, std::chrono::seconds(5));
  EXPECT_EQ(r.outcome, ScriptOutcome(0));
  const auto pids = read_pids(dir / "pid");
  ASSERT_EQ(pids.size(), 1u);
  // The child has to outlive the run, so the test ends it itself.
  EXPECT_TRUE(process_running(pids[0]));
  ::kill(pids[0], SIGKILL);
}

TEST(Script, EnvironmentPolicyLoaderAllowlistAndCredentials) {
  TempDir dir;
  const auto script = write_script(dir, "s.sh", "env\n");
  const std::vector<std::pair<std::string, std::string>> agent_vars = {
      {"VELMORA_TEST_UNLISTED", "agent-only"},
      {"LD_PRELOAD", "/nonexistent/preload.so"},
      {"LD_AUDIT", "/nonexistent/audit.so"},
      {"LC_TIME", "C"},
      {"HOME", "/home/agent"},
      {"TZ", "UTC"},
      {"ULVAX_ACCESS_KEY_ID", "AKIDEXAMPLE"},
      {"ULVAX_SESSION_TOKEN", "session-secret"},
      {"ULVAX_CREDENTIAL_FILE", "/secret"},
      {"ULVAX_SHARED_CREDENTIALS_FILE", "/secret2"},
      {"VELMORA_GITHUB_TOKEN", "ghp-secret"},
  };
  // These go into the test program's own environment, which stands for the agent's and which the
  // script inherits, subject to the policy.
  for (const auto& [name, value] : agent_vars) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Variables of the deployment are passed separately. DEPLOYMENT_ID must arrive under each
  // policy, even though it is not one of the agent's, while the credential name is removed from
  // this source too.
  const Environment deployment{{"DEPLOYMENT_ID", "d-1"},
                               {"ULVAX_SECRET_ACCESS_KEY", "deployment-secret"}};
  struct Case {
    bool strip;
    bool allowlist;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> always = {"DEPLOYMENT_ID=d-1", "PATH="};
  // The first case shows that loader variables do pass when neither switch is set, so their
  // absence in the others is the work of the policy. The allowlist alone also removes them,
  // without strip_loader_env.
  for (const Case& c : {
           Case{false,
                false,
                {"VELMORA_TEST_UNLISTED=agent-only", "LD_PRELOAD=/nonexistent/preload.so",
                 "HOME=/home/agent"},
                {}},
           Case{true,
                false,
                {"VELMORA_TEST_UNLISTED=agent-only", "LC_TIME=C"},
                {"LD_PRELOAD", "LD_AUDIT"}},
           Case{false,
                true,
                {"HOME=/home/agent", "LC_TIME=C", "TZ=UTC"},
                {"VELMORA_TEST_UNLISTED", "LD_PRELOAD", "LD_AUDIT"}},
       }) {
    ScriptPolicy policy;
    policy.strip_loader_env = c.strip;
    policy.restrict_env_to_allowlist = c.allowlist;
    // The environment is larger than the in-memory tail: read the file.
    const fs::path log_path = dir / fmt::format("logs/{}-{}.log", c.strip, c.allowlist);
    auto log = std::make_shared<SharedScriptRunLog>(*ScriptRunLog::open(log_path));
    RunResult r = run(script, std::chrono::seconds(30), deployment, policy, log);
    std::istringstream file(read_file(log_path));
    r.lines.clear();
    for (std::string line; std::getline(file, line);) {
      // The first 20 characters are the timestamp and the space after it. The min keeps substr
      // from throwing on a shorter line.
      r.lines.push_back(line.substr(std::min<std::size_t>(line.size(), 20)));
    }
    const std::string label = fmt::format("strip={} allowlist={}", c.strip, c.allowlist);
    EXPECT_EQ(r.outcome, ScriptOutcome(0)) << label;
    std::vector<std::string> present = c.present;
    present.insert(present.end(), always.begin(), always.end());
    for (const std::string& var : present) {
      EXPECT_THAT(r.lines, Contains(::testing::StartsWith("[stdout]" + var))) << label;
    }
    std::vector<std::string> absent = c.absent;
    // Credential names must be absent whatever the policy, so they are added to each case.
    for (std::string_view secret : kCredentialVariables) {
      absent.emplace_back(secret);
    }
    for (const std::string& var : absent) {
      EXPECT_THAT(r.lines, Not(Contains(::testing::StartsWith("[stdout]" + var + "=")))) << label;
    }
    // Searching for the values anywhere in a line also catches a secret that turns up under
    // another name.
    for (std::string_view value :
         {"AKIDEXAMPLE", "session-secret", "ghp-secret", "deployment-secret"}) {
      EXPECT_THAT(r.lines, Not(Contains(HasSubstr(value)))) << label;
    }
  }
  for (const auto& [name, value] : agent_vars) {
    ::unsetenv(name.c_str());
  }
}

TEST(Script, BuildCommandChoosesPowerShellForPs1InAnyCase) {
  struct Case {
    std::string path;
    bool no_profile;
    ScriptCommand command;
  };
  const std::vector<std::string> bypass = {"-ExecutionPolicy", "Bypass", "-File"};
  // Builds the expected arguments in order: the optional head, then the bypass options, then the
  // path. The path must directly follow -File, because PowerShell takes what comes after it as the
  // script and its arguments.
  auto ps = [&](std::vector<std::string> head, std::string path) {
    head.insert(head.end(), bypass.begin(), bypass.end());
    head.push_back(path);
    return ScriptCommand{"powershell.exe", head};
  };
  // Only the last extension counts, so run.ps1.txt is started directly, and a file named just .ps1
  // has no extension at all. For scripts started directly the no_profile flag changes nothing.
  for (const Case& c : {
           Case{"/a/run.ps1", false, ps({}, "/a/run.ps1")},
           Case{"/a/RUN.PS1", true, ps({"-NoProfile", "-NonInteractive"}, "/a/RUN.PS1")},
           Case{"/a/run.ps1.txt", false, ScriptCommand{"/a/run.ps1.txt", {}}},
           Case{"/a/run", true, ScriptCommand{"/a/run", {}}},
           Case{"/a/.ps1", false, ScriptCommand{"/a/.ps1", {}}},
       }) {
    EXPECT_EQ(build_command(c.path, c.no_profile), c.command) << c.path;
  }
}

TEST(Script, UnusualScriptsEndInTheirOutcome) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    ScriptOutcome outcome;
    // Generous wherever the outcome does not depend on the limit passing: on a loaded machine
    // starting hundreds of processes takes seconds.
    std::chrono::seconds timeout{120};
  };
  // The flood is larger than a pipe holds, so the script can finish only if its output is drained
  // while it runs. Closing stdout early must not end the run while stderr is still open. The 300
  // short sleeps let go of the pipes well within the limit, so the result stays 0. Death by a
  // signal is reported as 128 plus its number, here 128 + 9 = 137.
  for (const Case& c : {
           Case{"flood", "head -c 1000000 /dev/zero\n", 0},
           Case{"binary", "head -c 300000 /dev/urandom\nexit 7\n", 7},
           Case{"closes stdout", "exec 1>&-\nsleep 0.2\necho late >&2\n", 0},
           Case{"many children", "for i in $(seq 300); do sleep 0.2 & done\nexit 0\n", 0},
           // The script ends at once; its children hold the pipes until the limit passes.
           Case{"many lingering children",
                "for i in $(seq 200); do sleep 300 & done\necho $! > \"${0%/*}/last\"\nexit 0\n",
                std::string("outputs_left_open"), std::chrono::seconds(10)},
           Case{"killed by a signal", "kill -KILL $$\n", 128 + SIGKILL},
       }) {
    const auto script = write_script(dir, c.name + ".sh", c.body);
    const RunResult r = run(script, c.timeout);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
  }
  // Written by the lingering children case: the pid of the last of its 200 sleeps, which must be
  // gone although the script had exited long before the limit.
  const auto last = read_pids(dir / "last");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(process_gone_soon(last[0]));
}

// A script that cannot be started gives the system's error text as its outcome, not an exit code.
// The dangling link exists as an entry, but starting it follows the link to a missing target,
// hence "No such file or directory".
TEST(Script, StartFailuresGiveTheSystemText) {
  TempDir dir;
  fs::create_directories(dir / "a-directory");
  fs::create_symlink(dir / "missing", dir / "dangling");
  dir.write("not-executable", "#!/bin/sh\n");
  struct Case {
    fs::path path;
    std::string text;
  };
  for (const Case& c : {Case{dir / "a-directory", "Permission denied"},
                        Case{dir / "dangling", "No such file or directory"},
                        Case{dir / "not-executable", "Permission denied"}}) {
    EXPECT_EQ(run(c.path, std::chrono::seconds(2)).outcome, ScriptOutcome(c.text)) << c.path;
  }
}

}  // namespace
}  // namespace velmora::lifecycle_event
