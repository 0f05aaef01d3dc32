/*
 * Runs real shell scripts on POSIX and checks who they run as, what they can reach and how their
 * processes end. Most tests go through run_as, which executes one script and returns its outcome
 * with the unstamped log lines. Anything that cannot be undone in the test process, such as
 * dropping root, changing session or ending all scripts, happens in a forked child that reports
 * through its exit status. Scripts pass their process ids back through files in the temporary
 * directory, and the tests wait for those files before they send signals.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ranges>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle_event/deadline_joiner.h"
#include "lifecycle_event/live_scripts.h"
#include "lifecycle_event/process_ops.h"
#include "lifecycle_event/script.h"
#include "lifecycle_event/script_fixture.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using test::process_gone_soon;
using test::read_pids;
using test::unstamped;
using test::write_script;
using ::testing::Contains;
using velmora::testing::read_file;
using velmora::testing::TempDir;

// The outcome compares equal either to an exit code or to a failure message, depending on what the
// run produced.
struct RunResult {
  ScriptOutcome outcome;
  std::vector<std::string> lines;  // unstamped
};

RunResult run_as(const fs::path& script, std::optional<std::string> runas, bool sudo,
                 std::shared_ptr<SharedScriptRunLog> log = nullptr) {
  // Callers that want a log on disk pass their own; the others get one in memory that is read back
  // below.
  if (!log) {
    log = std::make_shared<SharedScriptRunLog>(ScriptRunLog::in_memory());
  }
  const Script s = Script::with_env_policy(script, std::move(runas), sudo, {}, {}, log);
  // The limit is far above what these scripts need, so the outcome reflects the script and not a
  // timeout.
  ScriptOutcome outcome = s.execute(std::chrono::seconds(60));
  return {std::move(outcome), unstamped(log->entries())};
}

// Runs `body` in a forked copy of this test process, which ends with its answer as exit status
// without running any test machinery twice.
int in_child_process(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal maps to 128 plus its number, 137 for SIGKILL, and so cannot pass
  // for the success value 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (generously: the machine may be loaded) until `file` holds `count` process ids.
std::vector<pid_t> wait_for_pids(const fs::path& file, std::size_t count) {
  // 6000 rounds of 10 ms make one minute. The file is read afresh each time because the script may
  // still be appending to it.
  for (int i = 0; i < 6000; ++i) {
    auto pids = read_pids(file);
    if (pids.size() >= count) {
      return pids;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the caller gets an empty list and fails its size check instead of hanging.
  return {};
}

std::optional<passwd> nobody() {
  passwd* entry = ::getpwnam("nobody");
  // This copies the struct but not its strings, which stay in storage owned by getpwnam and may be
  // overwritten by a later lookup. Use the result before looking up another user.
  return entry != nullptr ? std::optional<passwd>(*entry) : std::nullopt;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself.
#define REQUIRE_ROOT_AND_NOBODY()                     \
  if (::geteuid() != 0 || !nobody()) {                \
    GTEST_SKIP() << "needs root and the user nobody"; \
  }

TEST(ScriptRunas, RootRunsTheScriptAsThatUserWithItsEnvironment) {
  REQUIRE_ROOT_AND_NOBODY();
  TempDir dir;
  // The target user must be able to enter this directory, and the script below must be readable as
  // well as executable, since the shell opens it by name. The fixture grants rights to the owner
  // only.
  fs::permissions(dir.path(), fs::perms(0755));
  const auto script =
      write_script(dir, "s.sh", "id -u\nid -G\necho \"$HOME|$USER|$LOGNAME|$SHELL\"\npwd\n");
  fs::permissions(script, fs::perms(0755));
  auto log = std::make_shared<SharedScriptRunLog>(*ScriptRunLog::open(dir / "logs/scripts.log"));
  logging::CaptureLogs logs;
  const RunResult r = run_as(script, "nobody", false, log);
  ASSERT_EQ(r.outcome, ScriptOutcome(0)) << ::testing::PrintToString(r.lines);
  // Looked up again after the run, so the strings do not come from an earlier lookup that the run
  // may have overwritten.
  const passwd user = *nobody();
  EXPECT_THAT(r.lines, ::testing::ElementsAre(
                           "[stdout]" + std::to_string(user.pw_uid),
                           // Only the user's own groups: none of root's survive the switch.
                           "[stdout]" + std::to_string(user.pw_gid),
                           fmt::format("[stdout]{}|{}|{}|{}", user.pw_dir, user.pw_name,
                                       user.pw_name, user.pw_shell),
                           "[stdout]" + fs::current_path().string()));
  EXPECT_THAT(read_file(dir / "logs/scripts.log"), ::testing::HasSubstr("[stdout]65534\n"));
  // Both names have to be in the agent's own log, so that a switch of user leaves a trace there.
  EXPECT_TRUE(logs.contains("source_user=root"));
  EXPECT_TRUE(logs.contains("target_user=nobody"));
}

TEST(ScriptRunas, UnknownUsersFailNamingThemOnOneLine) {
  TempDir dir;
  const auto script = write_script(dir, "s.sh", "touch \"${0%/*}/ran\"\n");
  struct Case {
    std::string runas;
    std::string failure;
  };
  // A plain name is shown bare, while one with a newline or a NUL is quoted and escaped. The
  // explicit length 6 keeps the NUL and the x; without it the string would end at "root", a user
  // that exists.
  for (const Case& c : {
           Case{"no-such-user-velmora", "runas user no-such-user-velmora does not exist"},
           Case{"deploy\nERROR forged", R"(runas user "deploy\nERROR forged" does not exist)"},
           Case{std::string("root\0x", 6), R"(runas user "root\u{0}x" does not exist)"},
       }) {
    // Root is not required here, so a missing user must be reported before any complaint about the
    // agent's rights.
    EXPECT_EQ(run_as(script, c.runas, false).outcome, ScriptOutcome(c.failure)) << c.failure;
  }
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(ScriptRunas, OwnUserAndSudoAsRootNeedNoSwitch) {
  TempDir dir;
  const auto script = write_script(dir, "s.sh", "id -u\n");
  const std::string self = "[stdout]" + std::to_string(::geteuid());
  // Asking for the user the agent already runs as has to work without root.
  EXPECT_THAT(run_as(script, current_user_name(), false).lines, ::testing::ElementsAre(self));
  if (::geteuid() == 0) {
    // sudo without a user name means root, which the agent already is.
    EXPECT_THAT(run_as(script, std::nullopt, true).lines, ::testing::ElementsAre(self));
  }
}

TEST(ScriptRunas, AgentThatIsNotRootRefusesAnotherUser) {
  REQUIRE_ROOT_AND_NOBODY();
  TempDir dir;
  const auto script = write_script(dir, "s.sh", "exit 0\n");
  const passwd user = *nobody();
  // Giving up root cannot be reversed, so it is done in a child. Status 2 means the switch failed
  // and 1 means a wrong outcome.
  const int status = in_child_process([&] {
    // The group goes first: once the user id is changed, the process no longer has the right to
    // change its group.
    if (::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) {
      return 2;
    }
    const ScriptOutcome expected =
        std::string("cannot run as user root: the agent is not running as root");
    // Naming root and using sudo without a name are two ways to ask for the same switch, so both
    // give the same message.
    for (const auto& [runas, sudo] :
         {std::pair<std::optional<std::string>, bool>{"root", false}, {std::nullopt, true}}) {
      const ScriptOutcome got = run_as(script, runas, sudo).outcome;
      if (got != expected) {
        // A failed expectation in the child would not reach the parent's test result, so the
        // detail goes to stderr and the verdict into the exit status.
        std::fprintf(stderr, "unexpected outcome: %s\n", ::testing::PrintToString(got).c_str());
        return 1;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(ScriptProcess, ScriptDiesWithTheAgent) {
  TempDir dir;
  const auto script = write_script(dir, "s.sh", "echo $$ > \"${0%/*}/pid\"\nsleep 300\n");
  // The child plays the agent, which lets the test kill it without ending itself.
  const pid_t agent = ::fork();
  if (agent == 0) {
    (void)run_as(script, std::nullopt, false);
    ::_exit(0);
  }
  // Killing the agent before the script has written its id would leave nothing to check.
  const auto pids = wait_for_pids(dir / "pid", 1);
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  // Checked only after the agent has been killed and collected, so a failure here leaves no agent
  // behind.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_gone_soon(pids[0]));
  ::kill(-pids[0], SIGKILL);  // the script's own children are not followed
}

// A console run of the agent: the hook, with or without a user switch, must not reach the
// terminal of whoever started it (through /dev/tty it could read it or push keystrokes into it).
TEST(ScriptProcess, TheScriptHasNoControllingTerminal) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  // Opening /dev/tty fails for a process without a controlling terminal. The subshell contains
  // that failure; a redirection error on `:` could otherwise end the whole script before it prints
  // anything.
  const auto script = write_script(
      dir, "s.sh", "if (: </dev/tty) 2>/dev/null; then echo terminal; else echo none; fi\n");
  fs::permissions(script, fs::perms(0755));
  std::vector<std::optional<std::string>> users = {std::nullopt};
  if (::geteuid() == 0 && nobody()) {
    users.emplace_back("nobody");
  }
  for (const auto& runas : users) {
    const int status = in_child_process([&] {
      // A session of its own whose controlling terminal is a new pseudo-terminal.
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      // setsid drops the terminal inherited from the test run. It would fail for a process group
      // leader, which a freshly forked child is not.
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0) {
        return 2;
      }
      const int terminal = ::open(::ptsname(master), O_RDWR | O_CLOEXEC);
      // Opening /dev/tty here proves that the agent does have a terminal. Without that, the answer
      // "none" from the script would show nothing.
      if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 ||
          ::open("/dev/tty", O_RDWR | O_CLOEXEC) < 0) {
        return 3;
      }
      const RunResult r = run_as(script, runas, false);
      if (r.lines != std::vector<std::string>{"[stdout]none"}) {
        std::fprintf(stderr, "%s\n", ::testing::PrintToString(r.lines).c_str());
        return 1;
      }
      return 0;
    });
    // Status 1 means the script gave a wrong answer, while 2 and 3 mean the terminal could not be
    // set up.
    EXPECT_EQ(status, 0) << runas.value_or("(agent's user)");
  }
}

// Hands each record to a file, renamed into place so a reader never sees half of it.
class RecordToFile final : public ScriptGroupListener {
 public:
  explicit RecordToFile(fs::path file) : file_(std::move(file)) {}
  void started(std::string_view record) override {
    // The stream is a temporary that is closed at the end of this statement, so the content is
    // written out before the rename.
    std::ofstream(file_.string() + ".tmp") << record;
    fs::rename(file_.string() + ".tmp", file_);
  }
  // A file that exists therefore stands for a script not yet collected.
  void ended() override { fs::remove(file_); }

 private:
  fs::path file_;
};

std::string wait_for_file(const fs::path& file) {
  for (int i = 0; i < 6000 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An empty result after a minute of waiting fails the caller's check on how the record starts.
  return fs::exists(file) ? read_file(file) : std::string();
}

TEST(ScriptProcess, WhatTheScriptLeftAfterTheAgentDiedEndsThroughItsRecord) {
  TempDir dir;
  // The background child's id is written first and the script's own second, so pids[0] is the
  // child and pids[1] the group leader.
  const auto script = write_script(dir, "s.sh",
                                   "sleep 300 &\necho $! >> \"${0%/*}/pids\"\n"
                                   "echo $$ >> \"${0%/*}/pids\"\nsleep 300\n");
  const pid_t agent = ::fork();
  if (agent == 0) {
    // The listener is installed in the forked agent only and dies with it; the record file is what
    // survives for the parent to use.
    RecordToFile listener(dir / "record");
    const ListenToScriptGroups listening(listener);
    (void)run_as(script, std::nullopt, false);
    ::_exit(0);
  }
  const auto pids = wait_for_pids(dir / "pids", 2);
  // Waited for separately, because the script may write its ids before the agent has recorded the
  // group.
  const std::string record = wait_for_file(dir / "record");
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  ASSERT_EQ(pids.size(), 2u);
  // The record opens with the id of the group leader, which is the script itself and not its
  // child.
  ASSERT_THAT(record, ::testing::StartsWith(std::to_string(pids[1]) + ":"));
  EXPECT_TRUE(process_gone_soon(pids[1]));
  // The script's background child outlives the agent until its group is ended by the record.
  ASSERT_TRUE(test::process_running(pids[0]));
  EXPECT_EQ(end_recorded_process_group(record), RecordedGroupEnd::Ended);
  EXPECT_TRUE(process_gone_soon(pids[0]));
  // The script's foreground `sleep` was ended too, and dies as its signal is delivered: on a busy
  // machine a moment after the background one. Once all are gone, the record says so.
  RecordedGroupEnd again = RecordedGroupEnd::Ended;
  // The return value of the polling is not needed, since `again` keeps the last answer and is
  // checked below.
  test::soon([&] {
    again = end_recorded_process_group(record);
    return again != RecordedGroupEnd::Ended;
  });
  EXPECT_EQ(again, RecordedGroupEnd::Gone);
}

TEST(ScriptProcess, AListenerHearsOfEachScriptUntilItIsCollected) {
  TempDir dir;
  // The agent lists the script once it has started, so the script waits for its record.
  const auto script = write_script(dir, "s.sh",
                                   "for i in $(seq 3000); do [ -e \"${0%/*}/record\" ] && break; "
                                   "sleep 0.01; done\ncat \"${0%/*}/record\"\n");
  RecordToFile listener(dir / "record");
  {
    const ListenToScriptGroups listening(listener);
    // The script stops waiting after 3000 rounds of 0.01 s, about 30 s and well inside the 60 s
    // limit. A record that never comes thus shows as a failing `cat` and not as a timeout.
    const RunResult run = run_as(script, std::nullopt, false);
    EXPECT_EQ(run.outcome, ScriptOutcome(0));
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_THAT(run.lines[0],
                ::testing::MatchesRegex(R"(\[stdout\][0-9]+:[0-9]+:[0-9]+:[-0-9a-f]+)"));
  }
  // Gone by the time the run has returned, because ended() removes it.
  EXPECT_FALSE(fs::exists(dir / "record"));
  // Without a listener installed, nothing is recorded.
  const auto touching = write_script(dir, "t.sh", "true\n");
  EXPECT_EQ(run_as(touching, std::nullopt, false).outcome, ScriptOutcome(0));
  EXPECT_FALSE(fs::exists(dir / "record"));
}

TEST(RecordedProcessGroup, ANumberThatMayBeSomeoneElsesIsLeftAlone) {
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "300", nullptr);
    ::_exit(127);
  }
  ::setpgid(leader, leader);
  // Both sides of the fork call setpgid, so the group exists by now whichever of them ran first.
  const auto record = process_group_record(static_cast<std::uint32_t>(leader));
  ASSERT_TRUE(record.has_value());
  std::vector<std::string> parts;
  for (const auto part : std::views::split(*record, ':')) {
    parts.emplace_back(part.begin(), part.end());
  }
  ASSERT_EQ(parts.size(), 4u) << *record;
  // The tests below shift this value by one either way, which is the closest a reused process id
  // could come to the real one.
  const std::uint64_t start = std::stoull(parts[2]);
  const std::uint64_t session = std::stoull(parts[1]);
  // Builds a record that differs from the real one in a single field, so each case tests that
  // field alone.
  const auto with = [&](std::size_t index, const std::string& value) {
    std::vector<std::string> changed = parts;
    changed[index] = value;
    return fmt::format("{}", fmt::join(changed, ":"));
  };
  struct Case {
    std::string record;
    RecordedGroupEnd end;
  };
  // A wrong start value or session marks the process as someone else's, while a different last
  // field means the group is gone. Group 0 would signal the caller's own group, and a negated 1
  // would signal every process within reach, so both are refused, as are negative ids and records
  // with too few or too many fields.
  for (const Case& c : {
           Case{with(2, std::to_string(start + 1)), RecordedGroupEnd::NotOurs},
           Case{with(2, std::to_string(start - 1)), RecordedGroupEnd::NotOurs},
           Case{with(1, std::to_string(session + 1)), RecordedGroupEnd::NotOurs},
           Case{with(3, "00000000-0000-0000-0000-000000000000"), RecordedGroupEnd::Gone},
           Case{with(0, "1"), RecordedGroupEnd::NotOurs},
           Case{with(0, "0"), RecordedGroupEnd::NotOurs},
           Case{with(0, "-" + parts[0]), RecordedGroupEnd::NotOurs},
           Case{"", RecordedGroupEnd::NotOurs},
           Case{parts[0], RecordedGroupEnd::NotOurs},
           Case{*record + ":x", RecordedGroupEnd::NotOurs},
       }) {
    EXPECT_EQ(end_recorded_process_group(c.record), c.end) << c.record;
  }
  // None of the altered records may have touched the process, or the unaltered one below would
  // prove nothing.
  EXPECT_TRUE(test::process_running(leader));
  EXPECT_EQ(end_recorded_process_group(*record), RecordedGroupEnd::Ended);
  int status = 0;
  // The leader is a direct child of the test, so collecting it also shows which signal ended it.
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(LiveScripts, TerminateAllScriptsEndsRunningGroupsAndEveryLaterScript) {
  TempDir dir;
  // Both shells ignore SIGTERM, so only SIGKILL can end them. The inner one gets the path of the
  // pids file as its `$0`, and each writes its id after setting its trap.
  const auto stubborn = write_script(dir, "stubborn.sh",
                                     "trap '' TERM\n"
                                     "sh -c 'trap \"\" TERM; echo $$ >> \"$0\"; sleep 300' "
                                     "\"${0%/*}/pids\" &\n"
                                     "echo $$ >> \"${0%/*}/pids\"\nsleep 300\n");
  const auto later = write_script(dir, "later.sh", "touch \"${0%/*}/later-ran\"\nsleep 300\n");
  // Run in a copy of this process: the call cannot be taken back.
  const int status = in_child_process([&] {
    ScriptOutcome running;
    // execute blocks until the script ends, so it runs on a second thread while this one issues
    // the call.
    std::thread command([&] { running = run_as(stubborn, std::nullopt, false).outcome; });
    // Two ids mean that both traps are in place, so a polite signal alone cannot pass the test.
    const auto pids = wait_for_pids(dir / "pids", 2);
    terminate_all_scripts();
    command.join();
    // 128 + 9 = 137, the status a shell would report for a process ended by SIGKILL.
    if (pids.size() != 2 || running != ScriptOutcome(128 + SIGKILL)) {
      return 1;
    }
    for (pid_t pid : pids) {
      if (!process_gone_soon(pid)) {
        return 2;
      }
    }
    // A script started after the call ends the same way, and the missing marker file shows that it
    // never got to its first command.
    return run_as(later, std::nullopt, false).outcome == ScriptOutcome(128 + SIGKILL) ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(dir / "later-ran"));
}

TEST(WaitMsUntil, FitsOneWaitCallWhateverTheTimeLimit) {
  const auto now = std::chrono::steady_clock::now();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // A deadline already past gives 0, because a negative timeout would make calls such as poll wait
  // without end.
  EXPECT_EQ(wait_ms_until(now - std::chrono::seconds(1)), 0);
  const std::int32_t soon =
      wait_ms_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
  // The lower bound leaves half a second for a slow machine between taking the time and computing
  // the wait.
  EXPECT_GT(soon, 1000);
  EXPECT_LE(soon, 1500);
  // 2,147,484 s is the first whole second past what a signed 32-bit millisecond count holds.
  for (std::chrono::seconds limit :
       {std::chrono::seconds(2'147'484), std::chrono::seconds(4'294'968),
        std::chrono::seconds(std::numeric_limits<std::uint32_t>::max())}) {
    // 2,147,484 s is 2,147,484,000 ms, just above the maximum of 2,147,483,647. 4,294,968 s is 704
    // ms more than 32 bits can hold, so plain truncation would turn about 50 days into 704 ms;
    // capping gives the maximum instead.
    EXPECT_EQ(wait_ms_until(std::chrono::steady_clock::now() + limit), kMax) << limit.count();
  }
}

}  // namespace
}  // namespace velmora::lifecycle_event
