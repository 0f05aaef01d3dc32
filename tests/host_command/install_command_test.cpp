/*
 * Runs the install command on a small unpacked revision and checks both the files it places and
 * what it records about the deployment. Each test writes an AppSpec, adjusts the deployment spec
 * if needed and calls run(). Failures are told apart by their messages, which also reveal the
 * order of the steps: the AppSpec is parsed, its hooks are checked, then the setting for existing
 * files, and a successful install ends with the record of the last success.
 */
#include "host_command/commands/install_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using ::testing::StartsWith;

class InstallCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_.deployment_id = "d-1";
    spec_.deployment_group_id = "g-1";
    archives_ = std::make_shared<DeploymentArchives>(dir_ / "root",
                                                     dir_ / "root" / "deployment-instructions", 5);
    // The config is default-constructed, so the paths used by these tests come from the archives.
    config_ = std::make_shared<config::AgentConfig>();
    dir_.write("root/g-1/d-1/deployment-archive/app.conf", "conf");
    fs::create_directories(dir_ / "dest");
  }

  // Supplies the version and os header, so body holds just the sections under test, with hooks or
  // files starting at column zero.
  void write_appspec(std::string_view name, std::string_view body) {
    dir_.write("root/g-1/d-1/deployment-archive/" + std::string(name),
               "version: 0.0\nos: windows\n" + std::string(body));
  }

  // Builds a new command for each call, so a test can change spec_ or the AppSpec between two runs
  // and see the effect.
  std::expected<void, CommandError> run() {
    InstallCommand command({"BeforeInstall", "AfterInstall"},
                           {"ApplicationStop", "DownloadBundle", "Install", "BeforeInstall",
                            "AfterInstall", "ApplicationStart", "ValidateService"},
                           archives_, config_);
    return command.execute(spec_);
  }

  testing::TempDir dir_;
  deployment_specification::DeploymentSpec spec_;
  std::shared_ptr<DeploymentArchives> archives_;
  std::shared_ptr<config::AgentConfig> config_;
};

TEST_F(InstallCommandTest, InstallsAndRecordsTheLastSuccessfulDeployment) {
  // Neither custom.yml nor appspec.yml exists in the archive. Success therefore shows that the
  // lookup goes on to appspec.yaml.
  spec_.appspec_filename = "custom.yml";
  write_appspec("appspec.yaml", "files:\n  - source: app.conf\n    destination: " +
                                    (dir_ / "dest").string() + "\n");
  auto ok = run();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(read_file(dir_ / "dest" / "app.conf"), "conf");
  EXPECT_EQ(archives_->last_successful_dir("g-1"), dir_ / "root" / "g-1" / "d-1");
  EXPECT_TRUE(fs::exists(dir_ / "root" / "deployment-instructions" / "g-1-install.json"));
}

TEST_F(InstallCommandTest, ReportsAMissingOrInvalidAppSpec) {
  auto missing = run();
  ASSERT_FALSE(missing);
  const fs::path expected = dir_ / "root" / "g-1" / "d-1" / "deployment-archive" / "appspec.yml";
  // Without a file name in the spec, the path reported is that of appspec.yml. The text after the
  // last colon comes from the IO error and is left unchecked.
  EXPECT_THAT(missing.error().message(),
              StartsWith("Failed to parse appspec at " + expected.string() +
                         ": The deployment failed because of an IO error: "));

  // The file now exists, so the second run gets past reading and fails on the version, where 1 is
  // refused and the other tests' 0.0 is accepted.
  dir_.write("root/g-1/d-1/deployment-archive/appspec.yml", "version: 1\nos: windows\n");
  EXPECT_THAT(run().error().message(), HasSubstr("invalid version value (1)"));
}

// Both faults are present in the first run, an unknown hook and a lower-case "overwrite". The hook
// is reported, so its check comes first.
TEST_F(InstallCommandTest, ChecksHooksBeforeTheFileExistsSetting) {
  write_appspec("appspec.yml", "hooks:\n  Custom:\n    - location: a.ps1\n");
  spec_.file_exists_behavior = "overwrite";
  spec_.all_possible_lifecycle_events = std::vector<std::string>{"Install"};
  EXPECT_EQ(run().error().message(), "appspec.yml) file contains unknown lifecycle events: Custom");

  // Without the event list in the spec, Custom passes although neither list in run() names it. The
  // run then reaches the setting, whose values are matched with their case.
  spec_.all_possible_lifecycle_events.reset();
  EXPECT_EQ(run().error().message(),
            "The deployment failed because an invalid option was specified for "
            "fileExistsBehavior: overwrite. Valid options include OVERWRITE, RETAIN, and "
            "DISALLOW.");
}

// No behavior for existing files is set here, and the default is to refuse an occupied
// destination.
TEST_F(InstallCommandTest, ReportsInstallerFailuresWithTheGroup) {
  dir_.write("dest/app.conf", "existing");
  write_appspec("appspec.yml", "files:\n  - source: app.conf\n    destination: " +
                                   (dir_ / "dest").string() + "\n");
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Install failed for group g-1: The deployment failed because a specified file already "
            "exists at this location: " +
                (dir_ / "dest" / "app.conf").string());
  // A failed install must leave no record, since ApplicationStop would take its scripts from the
  // recorded deployment.
  EXPECT_EQ(archives_->last_successful_dir("g-1"), std::nullopt);
  EXPECT_EQ(read_file(dir_ / "dest" / "app.conf"), "existing");
}

TEST_F(InstallCommandTest, ARecordThatCannotBeWrittenNamesItsPathAndGroup) {
  write_appspec("appspec.yml", "files:\n  - source: app.conf\n    destination: " +
                                   (dir_ / "dest").string() + "\n");
  const fs::path record = dir_ / "root" / "deployment-instructions" / "g-1_last_successful_install";
  // Writing a file below the record's path turns that path into a non-empty directory, which a
  // record file cannot replace.
  dir_.write("root/deployment-instructions/g-1_last_successful_install/in-the-way", "");
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(
      failed.error().message(),
      StartsWith("Failed to record " + (dir_ / "root" / "g-1" / "d-1").string() +
                 " as the last successful deployment of group g-1 in " + record.string() + ": "));
}

}  // namespace
}  // namespace velmora::host_command
