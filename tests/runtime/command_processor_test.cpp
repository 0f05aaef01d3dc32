/*
 * Drives CommandProcessor::process through a host command: fetch the specification, acknowledge,
 * run a handler, report completion. The service and the handlers are fakes, while the dispatcher
 * and the file-based tracker are real and work below a temporary directory. Tests steer a run
 * through the shared Script and the fake service, then compare the service's call log, its
 * completions and the tracking file ongoing/d-1. Later tests copy the tracking directory from
 * inside a service callback and give the copy to crash recovery, which plays a kill at that
 * instant without ending the test process.
 */
#include "runtime/command_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "runtime/crash_recovery.h"
#include "runtime/diagnostics.h"
#include "runtime/fake_command_service.h"
#include "support/temp_dir.h"
#include "system/clock.h"
#include "system/secure_files.h"

namespace velmora::runtime {
namespace {
namespace fs = std::filesystem;
using deployment_specification::DeploymentSpec;
using deployment_specification::DeploymentSpecError;
using host_command::CommandError;
using Completion = testing::FakeCommandService::Completion;

// Shared state of the test handlers, so a test can script them after the dispatcher owns them.
struct Script {
  // Read on each is_noop call, so changing it affects a dispatcher that is already built.
  bool hook_is_noop = false;
  // While set, every handler run ends with this error. It is not cleared after use, so a test that
  // wants a later success has to reset it.
  std::optional<CommandError> failure;
  // Counts runs over all the fake handlers together, and nothing sets it back to zero. A check
  // after a loop therefore covers the passes before it as well.
  std::atomic<int> executions{0};
  // Called in the middle of a handler run, where a test can look at the disk as a real handler
  // would find it. The default is an empty lambda because calling an empty std::function throws
  // std::bad_function_call.
  std::function<void()> during_execution = [] {};
};

// Serves as the hook handler itself and, through the argument-free run(), as the engine of the
// install, download and update fakes, so one Script steers them all.
class FakeHook final : public host_command::HookHandler {
 public:
  explicit FakeHook(Script& script) : script_(script) {}
  bool handles(std::string_view name) const override { return name == "ApplicationStart"; }
  std::vector<std::string> mapping_keys() const override { return {"ApplicationStart"}; }
  // Answers the same for whatever name it is asked about. That is what lets
  // OwnCommandsAreNeverNoops detect a processor that consults the hook handler for a command that
  // is not a hook.
  bool is_noop(std::string_view, const DeploymentSpec&) const override {
    return script_.hook_is_noop;
  }
  std::expected<std::vector<std::string>, CommandError> execute(std::string_view,
                                                                const DeploymentSpec&) override {
    return run();
  }
  std::expected<std::vector<std::string>, CommandError> run() {
    // Counting comes first, so a run that fails still counts. The failure is read after the
    // callback, which means a callback may set it for the run in progress.
    ++script_.executions;
    script_.during_execution();
    if (script_.failure) {
      return std::unexpected(*script_.failure);
    }
    return std::vector<std::string>{};
  }

 private:
  // A reference, not a copy: the Script must outlive the handler, and later changes to it are seen
  // here.
  Script& script_;
};

// The single execute() overrides the function of the same signature in both base interfaces, so
// one class can fill the install slot and the download slot.
class FakeStep final : public host_command::InstallHandler, public host_command::DownloadHandler {
 public:
  explicit FakeStep(Script& script) : hook_(script) {}
  std::expected<void, CommandError> execute(const DeploymentSpec&) override {
    auto result = hook_.run();
    if (!result) {
      // The error passes through unchanged. On success the hook's list of lines is dropped,
      // because these interfaces return no value.
      return std::unexpected(result.error());
    }
    return {};
  }

 private:
  FakeHook hook_;
};

class FakeUpdate final : public host_command::UpdateHandler {
 public:
  explicit FakeUpdate(Script& script) : hook_(script) {}
  std::expected<std::vector<std::string>, CommandError> execute() override { return hook_.run(); }

 private:
  FakeHook hook_;
};

// The identifiers turn up in paths the tests check: d-1 is the name of the tracking file, and
// g-1/d-1 is the deployment's directory below root. The application name shows up in the log
// context as app=shop.
DeploymentSpec sample_spec() {
  DeploymentSpec spec;
  spec.deployment_id = "d-1";
  spec.deployment_group_id = "g-1";
  spec.deployment_group_name = "web";
  spec.application_name = "shop";
  return spec;
}

// The members are public because the table in AbandonedCommandsGiveTheirErrorAndNoReport reaches
// them through a ProcessorTest&. A test class derived from the fixture could not use protected
// members through a reference to the base.
class ProcessorTest : public ::testing::Test {
 public:
  ProcessorTest() {
    auto archives = std::make_shared<host_command::DeploymentArchives>(
        tmp_ / "root", tmp_ / "root" / "deployment-instructions", 5);
    host_command::CommandHandlers handlers;
    // Install and download get separate objects, but these and the other two handlers refer to the
    // same script_, so a test scripts whichever one the command name selects.
    handlers.install = std::make_unique<FakeStep>(script_);
    handlers.download = std::make_unique<FakeStep>(script_);
    handlers.hook = std::make_unique<FakeHook>(script_);
    handlers.update = std::make_unique<FakeUpdate>(script_);
    dispatcher_ =
        std::make_shared<host_command::CommandDispatcher>(archives, std::move(handlers), false);
    // The constructor leaves the directory itself alone. Tests rely on this: one checks that
    // ongoing does not exist after refused identifiers, another puts a plain file in its place
    // first.
    tracker_ = std::make_shared<FileBasedDeploymentTracker>(
        tmp_ / "ongoing", FileBasedDeploymentTracker::kDefaultStaleAge,
        std::make_shared<system::WindowsFileOperations>(), false);
  }

  // Builds a processor around the current service_, so a test that replaces service_ must call
  // this again afterwards. The parser lambda captures this and reads parse_error_ and spec_ when
  // it runs, so those two can also be changed after the processor exists.
  CommandProcessor make_processor() {
    return CommandProcessor(
        service_, dispatcher_, tracker_, "arn:host/i-1",
        [this](std::string_view format,
               std::string_view payload) -> std::expected<DeploymentSpec, DeploymentSpecError> {
          // The two checks pin what the processor hands to its parser. The payload's content plays
          // no further part: the result comes from parse_error_ if that is set, otherwise from
          // spec_.
          EXPECT_EQ(format, "JSON");
          EXPECT_EQ(payload, "{}");
          if (parse_error_) {
            return std::unexpected(*parse_error_);
          }
          return spec_;
        },
        clock_);
  }

  // Only the name varies. The host matches the one given to make_processor(), and hc-1 is what the
  // tests expect to find in the tracking record and in the completion calls.
  static HostCommand command(std::string name) {
    return HostCommand{"arn:host/i-1", "hc-1", "dx-1", std::move(name)};
  }

  // Builds the call log entry expected for the acknowledgement: ack_line(true) gives
  // PutHostCommandAcknowledgement hc-1 {"IsCommandNoop":true}. The identifier is fixed, so a test
  // with another one has to write the line out.
  std::string ack_line(bool noop) const {
    return std::string("PutHostCommandAcknowledgement hc-1 {\"IsCommandNoop\":") +
           (noop ? "true" : "false") + "}";
  }

  velmora::testing::TempDir tmp_;
  system::ManualClock clock_;
  // Declared before dispatcher_, because members are destroyed in reverse order and the handlers
  // owned through the dispatcher hold references to it.
  Script script_;
  // Empty means that parsing succeeds and yields spec_.
  std::optional<DeploymentSpecError> parse_error_;
  DeploymentSpec spec_ = sample_spec();
  std::shared_ptr<testing::FakeCommandService> service_ =
      std::make_shared<testing::FakeCommandService>();
  std::shared_ptr<host_command::CommandDispatcher> dispatcher_;
  std::shared_ptr<FileBasedDeploymentTracker> tracker_;
};

TEST_F(ProcessorTest, ExecutedCommandIsTrackedThenReported) {
  std::string tracked_during_execution;
  // The record exists only while the command is under way, so it has to be read from inside the
  // handler. At that point it holds the bare host command identifier, with no outcome yet.
  script_.during_execution = [&] {
    tracked_during_execution = velmora::testing::read_file(tmp_ / "ongoing" / "d-1");
  };
  logging::CaptureLogs logs;
  ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
  // Comparing the whole list pins the order as well as the absence of extra calls: the
  // specification is fetched before the acknowledgement, and the completion comes last.
  EXPECT_EQ(service_->calls(),
            (std::vector<std::string>{"GetDeploymentSpecification dx-1 arn:host/i-1",
                                      ack_line(false), "PutHostCommandComplete hc-1 Succeeded"}));
  EXPECT_EQ(service_->completions()[0].diagnostics,
            R"({"error_code":0,"log":"","message":"Succeeded","script_name":""})");
  EXPECT_EQ(tracked_during_execution, "hc-1");
  EXPECT_FALSE(fs::exists(tmp_ / "ongoing" / "d-1"));
  EXPECT_TRUE(logs.contains("deployment{deployment_id=d-1 command=ApplicationStart app=shop}"))
      << ::testing::PrintToString(logs.lines());
}

TEST_F(ProcessorTest, AcknowledgedAsSucceededIsNeitherExecutedNorReported) {
  service_->ack_status = AckStatus::Succeeded;
  ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
  EXPECT_EQ(script_.executions, 0);
  // The two calls are the specification and the acknowledgement. A third would be a completion.
  EXPECT_EQ(service_->calls().size(), 2U);
}

// The one case here where a completion is sent without a run: the hook has nothing to do, so
// Failed from the service is answered with success. The next test has the same status without the
// no-op and gets no completion.
TEST_F(ProcessorTest, NoopHookAcknowledgedAsFailedIsCompletedAsSucceeded) {
  script_.hook_is_noop = true;
  service_->ack_status = AckStatus::Failed;
  ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
  EXPECT_EQ(script_.executions, 0);
  EXPECT_EQ(service_->calls()[1], ack_line(true));
  EXPECT_EQ(
      service_->completions(),
      (std::vector<Completion>{
          {"hc-1", "Succeeded",
           R"({"error_code":0,"log":"","message":"Succeeded: CompletedNoopCommand","script_name":""})"}}));
}

TEST_F(ProcessorTest, FailedAcknowledgementOfARealCommandEndsQuietly) {
  service_->ack_status = AckStatus::Failed;
  ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
  EXPECT_EQ(script_.executions, 0);
  EXPECT_TRUE(service_->completions().empty());
}

// Being a no-op does not by itself skip the handler. ack_status keeps the fake's default here, and
// the acknowledgement's answer is what decides whether the command runs.
TEST_F(ProcessorTest, NoopHookInProgressIsExecuted) {
  script_.hook_is_noop = true;
  ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
  EXPECT_EQ(script_.executions, 1);
  EXPECT_EQ(service_->completions().at(0).status, "Succeeded");
}

TEST_F(ProcessorTest, OwnCommandsAreNeverNoops) {
  script_.hook_is_noop = true;
  for (const char* name : {"Install", "UpdateDeploymentAgent", "DownloadBundle"}) {
    // A fresh service for each name keeps index 1 of the call log pointing at this command's
    // acknowledgement, after the specification call at index 0.
    auto service = std::make_shared<testing::FakeCommandService>();
    service_ = service;
    ASSERT_TRUE(make_processor().process(command(name)).has_value()) << name;
    EXPECT_EQ(service->calls().at(1), ack_line(false)) << name;
  }
}

TEST_F(ProcessorTest, DownloadBundleReportsItsBundleSource) {
  const fs::path marker = tmp_ / "root" / "g-1" / "d-1" / ".bundle-source";
  // The marker appears during the run, as a download would leave it, so the processor can find it
  // only by looking after the handler has returned. The space and the newline around archive-reuse
  // must be trimmed to give BundleSource=archive-reuse.
  script_.during_execution = [&] {
    if (!fs::exists(marker)) {
      tmp_.write("root/g-1/d-1/.bundle-source", " archive-reuse\n");
    }
  };
  auto processor = make_processor();
  ASSERT_TRUE(processor.process(command("DownloadBundle")).has_value());
  EXPECT_EQ(
      service_->completions().at(0).diagnostics,
      R"({"error_code":0,"log":"","message":"Succeeded: BundleSource=archive-reuse","script_name":""})");

  // With the marker gone and a handler that writes none, the second run must fall back to the
  // plain message. A source remembered from the first run would show up here.
  fs::remove(marker);
  script_.during_execution = [] {};
  ASSERT_TRUE(processor.process(command("DownloadBundle")).has_value());
  EXPECT_EQ(service_->completions().at(1).diagnostics,
            R"({"error_code":0,"log":"","message":"Succeeded","script_name":""})");
}

TEST_F(ProcessorTest, FailuresAreReportedWithTheirDiagnostics) {
  // A script error brings its own code, log and script name, while the plain CommandError further
  // down is reported with code 5 and leaves log and script name empty. Either way process()
  // returns a value: a command that failed and was reported counts as processed.
  script_.failure = CommandError::from_script_error(lifecycle_event::ScriptError(
      lifecycle_event::ErrorCode::ScriptTimedOut, "start.sh", {"[stdout]x\n"}, "timed out"));
  auto processor = make_processor();
  ASSERT_TRUE(processor.process(command("ApplicationStart")).has_value());
  script_.failure = CommandError("disk full");
  ASSERT_TRUE(processor.process(command("Install")).has_value());
  const auto completions = service_->completions();
  ASSERT_EQ(completions.size(), 2U);
  EXPECT_EQ(completions[0].status, "Failed");
  EXPECT_EQ(
      completions[0].diagnostics,
      R"({"error_code":3,"log":"[stdout]x\n","message":"timed out","script_name":"start.sh"})");
  EXPECT_EQ(completions[1].diagnostics,
            R"({"error_code":5,"log":"","message":"disk full","script_name":""})");
  EXPECT_FALSE(fs::exists(tmp_ / "ongoing" / "d-1"));
}

TEST_F(ProcessorTest, RejectedCompletionStillStopsTracking) {
  // The fake rejects one completion. The processor logs that and still returns success, and the
  // record goes, so the next start will not report this command again.
  service_->complete_errors = 1;
  logging::CaptureLogs logs;
  ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
  EXPECT_TRUE(logs.contains("Failed to report command completion: Internal lock error: rejected"));
  EXPECT_FALSE(fs::exists(tmp_ / "ongoing" / "d-1"));
}

// The number of calls shows how far processing got: 1 means it stopped before acknowledging, 2
// that the acknowledgement was attempted and refused. That last case must also take away the
// record, which is written before the acknowledgement is sent.
TEST_F(ProcessorTest, AbandonedCommandsGiveTheirErrorAndNoReport) {
  struct Case {
    std::function<void(ProcessorTest&)> arrange;
    std::string error;
    std::size_t calls;
  };
  for (const Case& c : {
           Case{[](ProcessorTest& t) { t.service_->spec_error = true; },
                "GetDeploymentSpecification failed: Internal lock error: rejected", 1},
           Case{[](ProcessorTest& t) { t.service_->specification.deployment_system = "Other"; },
                "Deployment System mismatch: Velmora != Other", 1},
           Case{[](ProcessorTest& t) {
                  t.parse_error_ = DeploymentSpecError::missing_field("DeploymentId");
                },
                "Failed to parse deployment spec: Deployment Spec has no DeploymentId", 1},
           Case{[](ProcessorTest& t) { t.service_->ack_error = true; },
                "PutHostCommandAcknowledgement failed: Internal lock error: rejected", 2},
       }) {
    // Undo the previous case. Without a new service, its spec_error would stop the following cases
    // at the first call, and a leftover parse_error_ would hide the acknowledgement failure.
    service_ = std::make_shared<testing::FakeCommandService>();
    parse_error_.reset();
    fs::remove_all(tmp_ / "ongoing");
    c.arrange(*this);
    auto result = make_processor().process(command("ApplicationStart"));
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
    EXPECT_EQ(service_->calls().size(), c.calls) << c.error;
    EXPECT_EQ(script_.executions, 0);
    EXPECT_FALSE(fs::exists(tmp_ / "ongoing" / "d-1")) << c.error;
  }
}

// These identifiers are refused before anything touches the disk, so not even the tracking
// directory appears. The command is still acknowledged, and the completion gives the reason. The
// lengths sit above the limits, with 4097 just one byte over 4096, and the newline in the third
// case must come out escaped in the message.
TEST_F(ProcessorTest, UntrackableIdentifiersAreFailedInsteadOfAbandoned) {
  struct Case {
    std::string deployment_id;
    std::string host_command_id;
    std::string reason;
  };
  for (const Case& c : {
           Case{std::string(300, 'd'), "hc-1",
                "the deployment id is 300 bytes long, more than the 255 a file name can hold"},
           Case{"d-1/../x", "hc-1",
                "deployment_id contains path traversal characters: \"d-1/../x\""},
           Case{"d-1\nforged", "hc-1",
                "the deployment id \"d-1\\nforged\" contains control characters"},
           Case{"d-1", std::string(4097, 'h'),
                "the host command identifier is 4097 bytes long, more than 4096"},
           Case{"d-1", "hc 1",
                "the host command identifier \"hc 1\" contains spaces, control characters or "
                "non-ASCII characters"},
       }) {
    service_ = std::make_shared<testing::FakeCommandService>();
    spec_.deployment_id = c.deployment_id;
    // The hook claims to be a no-op, yet the acknowledgement expected below says false: a command
    // that cannot be tracked must not be announced as a no-op, since it is about to be reported as
    // failed.
    script_.hook_is_noop = true;
    HostCommand cmd = command("ApplicationStart");
    cmd.host_command_identifier = c.host_command_id;
    ASSERT_TRUE(make_processor().process(cmd).has_value()) << c.reason;
    EXPECT_EQ(service_->calls().at(1),
              "PutHostCommandAcknowledgement " + c.host_command_id + " {\"IsCommandNoop\":false}");
    EXPECT_EQ(service_->completions(),
              (std::vector<Completion>{
                  {c.host_command_id, "Failed",
                   diagnostics::from_error("Cannot track this host command: " + c.reason)}}));
    EXPECT_EQ(script_.executions, 0);
    EXPECT_FALSE(fs::exists(tmp_ / "ongoing"));
  }
}

// An agent killed at some point of a command, as the next start finds it: the tracking directory
// as it was at that moment, recovered by a tracker and a service of its own.
class Restart {
 public:
  explicit Restart(const fs::path& dir)
      : dir_(dir),
        tracker_(dir, FileBasedDeploymentTracker::kDefaultStaleAge,
                 std::make_shared<system::WindowsFileOperations>(), false) {}

  // Keeps the tracking directory `ongoing` as it is now.
  void keep(const fs::path& ongoing) const {
    // Start from an empty directory, so nothing from an earlier snapshot survives. It is created
    // even when there is nothing to copy, because the tests call fs::is_empty on it, which throws
    // for a missing path.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!fs::exists(ongoing)) {
      return;
    }
    // Entry by entry: a directory copy into an existing directory fails on Windows, whose C
    // runtime reports every file's inode as 0.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(ongoing)) {
      // The path below ongoing is kept, so ongoing/d-1 becomes d-1 in dir_. The iterator yields a
      // directory before its contents, so the parent of a copied file is already there.
      const fs::path target = dir_ / fs::relative(entry.path(), ongoing);
      if (entry.is_directory()) {
        fs::create_directories(target);
      } else {
        fs::copy_file(entry.path(), target);
      }
    }
  }
  // Recovers what was kept; the completions it sent.
  std::vector<Completion> recover() {
    // A new service for each recovery, so the list returned holds nothing that the killed agent
    // had sent.
    testing::FakeCommandService service;
    // The qualification is needed: inside this class the plain name finds the member function,
    // which hides the free function.
    runtime::recover(service, tracker_);
    return service.completions();
  }

 private:
  fs::path dir_;
  FileBasedDeploymentTracker tracker_;
};

TEST_F(ProcessorTest, AnAgentKilledOnceTheCommandIsAcknowledgedHasItReportedAtTheNextStart) {
  Restart restart(tmp_ / "killed");
  // The snapshot is taken while the acknowledgement is being made. The processor then goes on and
  // finishes normally in ongoing, while the copy stands for the agent that died there, so recovery
  // must report a failure although this run succeeds.
  service_->on_acknowledgement = [&] { restart.keep(tmp_ / "ongoing"); };
  ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
  EXPECT_EQ(
      restart.recover(),
      (std::vector<Completion>{
          {"hc-1", "Failed", diagnostics::from_failure_after_restart(kRestartFailureMessage)}}));
  EXPECT_TRUE(fs::is_empty(tmp_ / "killed"));
}

// However often the agent is killed while the outcome is reported, every report after the first
// repeats it: never a failure for work that succeeded, never two outcomes for one command.
TEST_F(ProcessorTest, EveryRepeatAfterAKillSendsTheFirstOutcome) {
  for (const std::optional<CommandError>& failure :
       {std::optional<CommandError>(),
        std::optional<CommandError>(CommandError::from_script_error(lifecycle_event::ScriptError(
            lifecycle_event::ErrorCode::ScriptFailed, "start.sh", {"[stderr]no\n"}, "exit 1")))}) {
    script_.failure = failure;
    service_ = std::make_shared<testing::FakeCommandService>();
    Restart first(tmp_ / "killed-1");
    Restart second(tmp_ / "killed-2");
    // Copies the record at the moment the completion is sent. The outcome must already be in it,
    // or the recovery below would report the restart failure instead of repeating what was sent.
    service_->on_completion = [&] { first.keep(tmp_ / "ongoing"); };
    ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
    const Completion reported = service_->completions().at(0);
    EXPECT_EQ(reported.status, failure ? "Failed" : "Succeeded");

    // Killed again while recovery reports, before it removed the record.
    testing::FakeCommandService recovering;
    recovering.on_completion = [&] { second.keep(tmp_ / "killed-1"); };
    // Works directly on killed-1 instead of calling first.recover(), because the service needs the
    // callback that takes the second snapshot. One outcome is thus sent three times: by the
    // processor, by this recovery and by second.recover().
    FileBasedDeploymentTracker tracker(tmp_ / "killed-1",
                                       FileBasedDeploymentTracker::kDefaultStaleAge,
                                       std::make_shared<system::WindowsFileOperations>(), false);
    recover(recovering, tracker);
    EXPECT_EQ(recovering.completions(), std::vector<Completion>{reported});
    EXPECT_EQ(second.recover(), std::vector<Completion>{reported});
    EXPECT_TRUE(fs::is_empty(tmp_ / "killed-2"));
  }
}

TEST_F(ProcessorTest, NoRecordIsLeftOfACommandTheServiceDoesNotWantRun) {
  for (const AckStatus status : {AckStatus::Succeeded, AckStatus::Failed}) {
    for (const bool noop : {false, true}) {
      service_ = std::make_shared<testing::FakeCommandService>();
      service_->ack_status = status;
      script_.hook_is_noop = noop;
      bool recorded_at_acknowledgement = false;
      // Seeing the record from inside the call proves that it is written before the
      // acknowledgement goes out. Checking afterwards that it is gone would pass just as well if
      // it had never been written.
      service_->on_acknowledgement = [&] {
        recorded_at_acknowledgement = fs::exists(tmp_ / "ongoing" / "d-1");
      };
      ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
      EXPECT_TRUE(recorded_at_acknowledgement);
      EXPECT_FALSE(fs::exists(tmp_ / "ongoing" / "d-1"));
    }
  }
  EXPECT_EQ(script_.executions, 0);
}

// A command whose record cannot be written is still acknowledged, so it is failed with a report
// (which needs no disk) instead of being left to the service's time-out.
TEST_F(ProcessorTest, ACommandThatCannotBeRecordedIsReportedFailedNamingThePath) {
  // A plain file where the directory belongs makes writing the record fail, without depending on
  // permissions, which a privileged user would bypass.
  tmp_.write("ongoing", "a file, not a directory");
  logging::CaptureLogs logs;
  ASSERT_TRUE(make_processor().process(command("ApplicationStart")).has_value());
  EXPECT_EQ(script_.executions, 0);
  const auto completions = service_->completions();
  ASSERT_EQ(completions.size(), 1U);
  EXPECT_EQ(completions[0].status, "Failed");
  // The system's own error text follows the last colon and differs between platforms, so the
  // comparison stops there.
  const std::string prefix =
      "Failed to start deployment tracking: IO error: " + (tmp_ / "ongoing").string() + ": ";
  // Parsed instead of searched in the raw text, because JSON escapes the backslashes of a Windows
  // path and the prefix would not match.
  const std::string message =
      nlohmann::json::parse(completions[0].diagnostics).at("message").get<std::string>();
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_TRUE(logs.contains("ERROR") && logs.contains(prefix))
      << ::testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace velmora::runtime
