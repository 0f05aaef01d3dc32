
/*
 * Checks how a command name is routed, with mocks in place of the four handlers. An update runs
 * without touching the deployment root. Other commands first get their group and deployment
 * directories, then go to the install or download handler by name, then to the hook mapping, and
 * fail if nothing claims them. Further tests cover the lock that keeps two deployments of one
 * group apart, across threads and within one, and the file name that lock gets from the group id.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_command/command_dispatcher.h"
#include "logging/log.h"
#include "support/agent_only.h"
#include "support/temp_dir.h"
#include "system/secure_files_platform.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using ::testing::Return;
using velmora::testing::TempDir;

using Lines = std::vector<std::string>;

class FakeInstall : public InstallHandler {
 public:
  // The return type stands in its own parentheses because its comma would otherwise split the
  // macro's arguments.
  MOCK_METHOD((std::expected<void, CommandError>), execute, (const DeploymentSpec&), (override));
};
class FakeDownload : public DownloadHandler {
 public:
  MOCK_METHOD((std::expected<void, CommandError>), execute, (const DeploymentSpec&), (override));
};
class FakeHook : public HookHandler {
 public:
  // With no action set, gmock returns false here, so a test that wants a hook to run must say that
  // the event is handled.
  MOCK_METHOD(bool, handles, (std::string_view), (const, override));
  MOCK_METHOD(std::vector<std::string>, mapping_keys, (), (const, override));
  MOCK_METHOD(bool, is_noop, (std::string_view, const DeploymentSpec&), (const, override));
  MOCK_METHOD((std::expected<Lines, CommandError>), execute,
              (std::string_view, const DeploymentSpec&), (override));
};
class FakeUpdate : public UpdateHandler {
 public:
  MOCK_METHOD((std::expected<Lines, CommandError>), execute, (), (override));
};

DeploymentSpec spec_for(std::string group, std::string deployment) {
  DeploymentSpec spec;
  spec.deployment_group_id = std::move(group);
  spec.deployment_id = std::move(deployment);
  return spec;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Builds a dispatcher that owns fresh mocks and keeps a plain pointer to each for setting
  // expectations. Those pointers are good only while the returned dispatcher lives. Its
  // destruction at the end of a test is also when gmock checks that the expected calls came.
  CommandDispatcher make(bool restrict_dirs = false) {
    CommandHandlers handlers;
    auto install = std::make_unique<FakeInstall>();
    auto download = std::make_unique<FakeDownload>();
    auto hook = std::make_unique<FakeHook>();
    auto update = std::make_unique<FakeUpdate>();
    // Taken before the moves below, after which the unique pointers are null.
    install_ = install.get();
    download_ = download.get();
    hook_ = hook.get();
    update_ = update.get();
    handlers.install = std::move(install);
    handlers.download = std::move(download);
    handlers.hook = std::move(hook);
    handlers.update = std::move(update);
    auto archives = std::make_shared<const DeploymentArchives>(dir_.path(),
                                                               dir_ / "deployment-instructions", 5);
    return CommandDispatcher(archives, std::move(handlers), restrict_dirs);
  }

  TempDir dir_;
  FakeInstall* install_ = nullptr;
  FakeDownload* download_ = nullptr;
  FakeHook* hook_ = nullptr;
  FakeUpdate* update_ = nullptr;
};

TEST_F(DispatcherTest, UpdateTouchesNothingUnderTheDeploymentRoot) {
  CommandDispatcher dispatcher = make();
  EXPECT_CALL(*update_, execute()).WillOnce(Return(Lines{"Update installed successfully"}));
  // Used as path parts, these ids would lead out of the root. The update command has to succeed
  // without using them.
  auto lines = dispatcher.execute_command("UpdateDeploymentAgent", spec_for("..", "../../x"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, Lines{"Update installed successfully"});
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DispatcherTest, InstallAndDownloadWinOverTheHookMapping) {
  CommandDispatcher dispatcher = make();
  // The hook claims every name, so only the order of the checks sends these two commands to their
  // own handlers.
  ON_CALL(*hook_, handles).WillByDefault(Return(true));
  EXPECT_CALL(*hook_, execute).Times(0);
  EXPECT_CALL(*install_, execute).WillOnce(Return(std::expected<void, CommandError>()));
  EXPECT_CALL(*download_, execute).WillOnce(Return(std::expected<void, CommandError>()));
  logging::CaptureLogs logs;
  // An expected value equals a plain one only if it holds no error, so this checks success and the
  // empty output together.
  EXPECT_EQ(dispatcher.execute_command("DownloadBundle", spec_for("g", "d")), Lines{});
  EXPECT_EQ(dispatcher.execute_command("Install", spec_for("g", "d")), Lines{});
  EXPECT_TRUE(logs.contains("Command DownloadBundle dispatching"));
  EXPECT_TRUE(
      logs.contains("DownloadBundle completed command_name=DownloadBundle deployment_id=d"));
  EXPECT_TRUE(logs.contains("Install completed command_name=Install deployment_id=d"));
  EXPECT_TRUE(fs::is_directory(dir_ / "g" / "d"));
}

TEST_F(DispatcherTest, HookCommandsReturnTheirLinesAndScriptErrors) {
  CommandDispatcher dispatcher = make();
  EXPECT_CALL(*hook_, handles(std::string_view("AfterInstall"))).WillRepeatedly(Return(true));
  // The two actions are used in order: the first run gives output, the second a script failure.
  EXPECT_CALL(*hook_, execute(std::string_view("AfterInstall"), ::testing::_))
      .WillOnce(Return(Lines{"[stdout]ok"}))
      .WillOnce(Return(std::unexpected(CommandError::from_script_error(
          lifecycle_event::ScriptError(lifecycle_event::ErrorCode::ScriptFailed, "run.sh", {},
                                       "Script at specified location: run.sh failed")))));
  EXPECT_EQ(dispatcher.execute_command("AfterInstall", spec_for("g", "d")), Lines{"[stdout]ok"});
  auto failed = dispatcher.execute_command("AfterInstall", spec_for("g", "d"));
  ASSERT_FALSE(failed);
  // The structured record has to survive beside the message, since the error code is read from it.
  if (const lifecycle_event::ScriptError* script = failed.error().script_error()) {
    EXPECT_EQ(script->error_code(), lifecycle_event::ErrorCode::ScriptFailed);
  } else {
    ADD_FAILURE() << "the script error record was lost";
  }
}

TEST_F(DispatcherTest, UnknownNamesFailAfterTheDirectoriesExist) {
  CommandDispatcher dispatcher = make();
  EXPECT_CALL(*hook_, handles).WillRepeatedly(Return(false));
  EXPECT_CALL(*install_, execute).Times(0);
  // Names are matched by exact case: "install" does not reach the install handler, and the hook
  // mapping declines it too.
  auto result = dispatcher.execute_command("install", spec_for("g", "d"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Unsupported command type: install");
  EXPECT_TRUE(fs::is_directory(dir_ / "g" / "d"));
}

TEST_F(DispatcherTest, HandlerErrorsPassUnchanged) {
  CommandDispatcher dispatcher = make();
  EXPECT_CALL(*install_, execute)
      .WillOnce(Return(std::unexpected(CommandError("Install failed for group g: boom"))));
  logging::CaptureLogs logs;
  auto result = dispatcher.execute_command("Install", spec_for("g", "d"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Install failed for group g: boom");
  // The completion line is logged only on success, and the handler's message gets no prefix on its
  // way out.
  EXPECT_FALSE(logs.contains("Install completed"));
}

TEST_F(DispatcherTest, RestrictedDirectoriesAcceptAnExistingGroup) {
  CommandDispatcher dispatcher = make(/*restrict_dirs=*/true);
  fs::create_directories(dir_ / "g");
  // The group directory may be wider than agent-only when it already exists. The deployment
  // directory made inside it must still be agent-only.
  fs::permissions(dir_ / "g", fs::perms(0755));
  EXPECT_CALL(*download_, execute).WillOnce(Return(std::expected<void, CommandError>()));
  ASSERT_TRUE(dispatcher.execute_command("DownloadBundle", spec_for("g", "d")));
  EXPECT_TRUE(testing::is_agent_only(dir_ / "g" / "d"));
}

TEST_F(DispatcherTest, DirectoryCreationFailureEndsTheCommand) {
  CommandDispatcher dispatcher = make();
  // A plain file named g makes it impossible to create g/d, and the handler must then not be
  // called.
  dir_.write("g", "a file where the group directory belongs");
  EXPECT_CALL(*download_, execute).Times(0);
  EXPECT_FALSE(dispatcher.execute_command("DownloadBundle", spec_for("g", "d")));
}

TEST_F(DispatcherTest, EachCommandOfADeploymentHoldsItsGroupsLock) {
  CommandDispatcher dispatcher = make();
  dispatcher.with_group_lock_dir(dir_ / "locks");
  const fs::path lock = dir_ / "locks" / "g.lock";
  // The lock records its holder as process id and purpose, for example "4242 deployment d".
  const std::string holder =
      std::to_string(system::platform::current_process_id()) + " deployment d";
  std::optional<std::string> held_during_hook;
  std::optional<std::string> held_during_install;
  EXPECT_CALL(*hook_, handles).WillRepeatedly(Return(true));
  EXPECT_CALL(*hook_, execute).WillOnce([&](std::string_view, const DeploymentSpec&) {
    // Read from inside the handler, because the lock is released again by the time the command
    // returns.
    held_during_hook = *system::FileLock::holder_of(lock);
    return Lines{};
  });
  EXPECT_CALL(*install_, execute).WillOnce([&](const DeploymentSpec&) {
    held_during_install = *system::FileLock::holder_of(lock);
    return std::expected<void, CommandError>();
  });
  ASSERT_TRUE(dispatcher.execute_command("BeforeInstall", spec_for("g", "d")));
  ASSERT_TRUE(dispatcher.execute_command("Install", spec_for("g", "d")));
  EXPECT_EQ(held_during_hook, holder);
  EXPECT_EQ(held_during_install, holder);
  // Nothing holds the lock between two commands of a deployment, so each command takes it anew.
  EXPECT_EQ(system::FileLock::holder_of(lock), std::nullopt);
  EXPECT_TRUE(testing::is_agent_only(dir_ / "locks"));
}

TEST_F(DispatcherTest, ACommandOfTheGroupRunsInsideADeployLocalHoldOnTheSameThread) {
  CommandDispatcher dispatcher = make();
  dispatcher.with_group_lock_dir(dir_ / "locks");
  std::mutex mutex;
  std::vector<std::string> waits;
  std::atomic<bool> waiting{false};
  // Runs on whichever thread has to wait, so the mutex guards the list. The flag is set after the
  // line is stored, so whoever sees it finds the line there.
  const auto record_wait = [&](std::string_view line) {
    const std::lock_guard guard(mutex);
    waits.emplace_back(line);
    waiting = true;
  };
  auto run = lock_deployment_group(dir_ / "locks", "g", "deploy-local", record_wait);
  ASSERT_TRUE(run.has_value());
  EXPECT_CALL(*download_, execute).WillOnce(Return(std::expected<void, CommandError>()));
  // This thread already holds the group's lock. If taking it again were not allowed on the same
  // thread, the command would wait for itself forever.
  ASSERT_TRUE(dispatcher.execute_command("DownloadBundle", spec_for("g", "d")));

  // Another thread of the agent waits, saying for whom.
  std::optional<system::FileLock> held(std::move(*run));
  std::thread other([&] {
    EXPECT_TRUE(lock_deployment_group(dir_ / "locks", "g", "deployment d-2", record_wait));
  });
  // The lock is kept until the other thread has reported its wait. Released sooner, it could be
  // taken at once and no line would be recorded.
  while (!waiting) {
    std::this_thread::yield();
  }
  // Must come before the join, as the other thread ends only after it gets the lock.
  held.reset();
  other.join();
  const std::lock_guard guard(mutex);
  // Exactly one line is expected: the first hold found the lock free, and the other thread reports
  // its wait once, not repeatedly.
  EXPECT_THAT(waits,
              ::testing::ElementsAre(fmt::format(
                  "Waiting for deployment group g: process {} (deploy-local) is deploying it",
                  system::platform::current_process_id())));
}

TEST(GroupLockFileName, SafeIdsStayAndOthersAreEscapedDistinctly) {
  const std::string long_id(300, 'a');
  const std::string long_name = group_lock_file_name(long_id);
  struct Case {
    std::string id;
    std::string name;
  };
  // Escaping works on bytes, as the two bytes of the accented letter show. A dot is escaped only
  // at the start: "../etc" turns its first dot into %2E, keeps the second, and turns the slash
  // into %2F, so the name can neither be hidden nor leave the lock directory.
  for (const Case& c : {
           Case{"d-group_1.x", "d-group_1.x.lock"},
           Case{"../etc", "%2E.%2Fetc.lock"},
           Case{".hidden", "%2Ehidden.lock"},
           Case{"a/b\\c:d", "a%2Fb%5Cc%3Ad.lock"},
           Case{"caf\xc3\xa9", "caf%C3%A9.lock"},
           Case{"", "~cbf29ce484222325.lock"},
       }) {
    EXPECT_EQ(group_lock_file_name(c.id), c.name) << c.id;
  }
  EXPECT_LE(long_name.size(), 230u);
  // The two ids differ only after the 200 characters that are kept, so the part after "~" has to
  // depend on the whole id.
  EXPECT_NE(long_name, group_lock_file_name(long_id + "b"));
  EXPECT_TRUE(long_name.starts_with(std::string(200, 'a') + "~"));
}

TEST_F(DispatcherTest, NoopQuestionGoesToTheHookMapping) {
  CommandDispatcher dispatcher = make();
  EXPECT_CALL(*hook_, is_noop(std::string_view("BeforeInstall"), ::testing::_))
      .WillOnce(Return(true));
  EXPECT_TRUE(dispatcher.is_noop("BeforeInstall", spec_for("g", "d")));
}

}  // namespace
}  // namespace velmora::host_command
