/*
 * Exercises DeploymentArchives on a temporary root: the path layout, the tracking files of each
 * group and the pruning of old deployments. The cleanup tests share one course: make_group lays
 * out directories with rising modification times, tracking files, history entries or in-flight
 * marks name those to protect, cleanup_old_archives runs for the newest one, and remaining lists
 * what is left. Protected directories count towards the limit but are not deleted, so more than
 * the limit can stay.
 */
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "host_command/deployment_archives.h"
#include "host_command/deployment_history.h"
#include "logging/log.h"
#include "support/file_times.h"
#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Creates the instructions directory because updating a tracking file does not, as the test of the
// missing directory shows.
DeploymentArchives archives_in(const TempDir& dir, std::uint32_t max_revisions = 5) {
  fs::create_directories(dir / "deployment-instructions");
  return DeploymentArchives(dir.path(), dir / "deployment-instructions", max_revisions);
}

TEST(DeploymentArchives, ComposesTheLayout) {
  DeploymentArchives archives("/root", "/root/deployment-instructions", 5);
  EXPECT_EQ(archives.deployment_root_dir("g", "d"), fs::path("/root/g/d"));
  EXPECT_EQ(archives.archive_dir("g", "d"), fs::path("/root/g/d/deployment-archive"));
  EXPECT_EQ(archives.artifact_bundle_path("g", "d"), fs::path("/root/g/d/bundle.tar"));
  EXPECT_FALSE(archives.restrict_permissions());
  EXPECT_TRUE(archives.with_restrict_permissions(true).restrict_permissions());
}

TEST(DeploymentArchives, ReadingTrimsAndToleratesMissingFiles) {
  TempDir dir;
  DeploymentArchives archives = archives_in(dir);
  EXPECT_FALSE(archives.most_recent_dir("g"));
  dir.write("deployment-instructions/g_most_recent_install", "  /x/g/d-1\r\n");
  EXPECT_EQ(archives.most_recent_dir("g"), fs::path("/x/g/d-1"));
  // An empty file reads as an empty path, not as no value, so callers must tell this case from a
  // missing file.
  dir.write("deployment-instructions/g_last_successful_install", "");
  EXPECT_EQ(archives.last_successful_dir("g"), fs::path());
  // These two bytes are not valid UTF-8, and such content reads as no value.
  dir.write("deployment-instructions/h_last_successful_install", "\xff\xfe");
  EXPECT_FALSE(archives.last_successful_dir("h"));
  // A directory in the place of the tracking file also reads as no value.
  fs::create_directories(dir / "deployment-instructions" / "k_most_recent_install");
  EXPECT_FALSE(archives.most_recent_dir("k"));
}

TEST(DeploymentArchives, WritingFailsWithoutTheInstructionsDirectory) {
  TempDir dir;
  DeploymentArchives archives(dir.path(), dir / "missing", 5);
  EXPECT_FALSE(archives.update_most_recent("g", dir / "g" / "d"));
}

// Creates older deployment directories d-0 (oldest) ... d-{n-1} and the current one, newest.
std::vector<fs::path> make_group(const TempDir& dir, int older) {
  std::vector<fs::path> paths;
  auto now = fs::file_time_type::clock::now();
  // Runs up to and including older, and the extra round makes "current". So paths[i] is d-i and
  // paths.back() is the current deployment.
  for (int i = 0; i <= older; ++i) {
    fs::path path = dir / "g" / (i == older ? std::string("current") : "d-" + std::to_string(i));
    fs::create_directories(path / "deployment-archive");
    // Set after the subdirectory exists, since creating an entry renews the time of its parent.
    // With five older ones, d-0 is 100 hours old and current 95.
    velmora::testing::set_last_write_time(path, now - std::chrono::hours(100 - i));
    paths.push_back(path);
  }
  return paths;
}

// A set, because directory_iterator gives entries in no fixed order. Plain files are listed too.
std::set<std::string> remaining(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "g")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(CleanupOldArchives, KeepsTheCountedNumberOfDirectories) {
  struct Case {
    std::string name;
    std::uint32_t max_revisions;
    int older;
    // An index into the paths of make_group, so 0 stands for d-0; in_flight is read the same way.
    std::optional<int> last_successful;
    std::set<std::string> kept;
    // A deployment another command of this process is still working on.
    std::optional<int> in_flight = std::nullopt;
  };
  // With a limit of 5 and six directories one must go: d-0 normally, but d-1 when d-0 is the last
  // successful or in flight. With a limit of 1 and three directories, protecting d-0 and d-1
  // leaves all three in place.
  const std::vector<Case> cases = {
      {"below the limit", 5, 4, std::nullopt, {"current", "d-0", "d-1", "d-2", "d-3"}},
      {"one over", 5, 5, std::nullopt, {"current", "d-1", "d-2", "d-3", "d-4"}},
      {"oldest is last successful", 5, 5, 0, {"current", "d-0", "d-2", "d-3", "d-4"}},
      {"max one", 1, 2, 1, {"current", "d-1"}},
      {"last successful in the middle", 5, 5, 2, {"current", "d-1", "d-2", "d-3", "d-4"}},
      {"oldest in flight", 5, 5, std::nullopt, {"current", "d-0", "d-2", "d-3", "d-4"}, 0},
      {"max one, both in flight and last successful", 1, 2, 1, {"current", "d-0", "d-1"}, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    DeploymentArchives archives = archives_in(dir, c.max_revisions);
    std::vector<fs::path> paths = make_group(dir, c.older);
    if (c.last_successful) {
      ASSERT_TRUE(archives.update_last_successful("g", paths[std::size_t(*c.last_successful)]));
    }
    // Declared in the loop body so that the mark lasts through the cleanup below and is gone
    // before the next case.
    std::optional<InFlightDeployment> in_flight;
    if (c.in_flight) {
      in_flight.emplace(paths[std::size_t(*c.in_flight)]);
    }
    ASSERT_TRUE(archives.cleanup_old_archives("g", paths.back())) << c.name;
    EXPECT_EQ(remaining(dir), c.kept) << c.name;
  }
}

// With a limit of 1, d-0 and d-1 stay as the successes in the history and d-2 because the tracking
// file names it. Only d-3 goes, although it is newer than all of them: age decides only among
// unprotected directories.
TEST(CleanupOldArchives, KeepsTheTwoNewestSuccessfulDeploymentsOfTheHistory) {
  TempDir dir;
  DeploymentArchives archives = archives_in(dir, 1);
  std::vector<fs::path> paths = make_group(dir, 4);
  // d-2 failed after its install; d-3 never reached the history.
  for (const auto& [id, outcome] :
       {std::pair{"d-0", "Succeeded"}, std::pair{"d-1", "Succeeded"}, std::pair{"d-2", "Failed"}}) {
    HistoryEntry entry;
    entry.deployment_id = id;
    entry.outcome = outcome;
    ASSERT_TRUE(append_history(history_file(dir / "deployment-instructions", "g"), entry));
  }
  ASSERT_TRUE(archives.update_last_successful("g", paths[2]));
  ASSERT_TRUE(archives.cleanup_old_archives("g", paths.back()));
  EXPECT_EQ(remaining(dir), (std::set<std::string>{"current", "d-0", "d-1", "d-2"}));
}

// Two directories meet the limit of 2 exactly. Were notes.txt counted, there would be three
// entries and d-0 would be deleted.
TEST(CleanupOldArchives, PlainFilesAreNeitherCountedNorDeleted) {
  TempDir dir;
  DeploymentArchives archives = archives_in(dir, 2);
  std::vector<fs::path> paths = make_group(dir, 1);
  dir.write("g/notes.txt", "x");
  logging::CaptureLogs logs;
  ASSERT_TRUE(archives.cleanup_old_archives("g", paths.back()));
  EXPECT_EQ(remaining(dir), (std::set<std::string>{"current", "d-0", "notes.txt"}));
  EXPECT_FALSE(logs.contains("Deleting old archive"));
}

TEST(CleanupOldArchives, LogsEachDeletion) {
  TempDir dir;
  DeploymentArchives archives = archives_in(dir, 1);
  std::vector<fs::path> paths = make_group(dir, 1);
  // The capture has to exist before the cleanup runs, or the deletion message would be missed.
  logging::CaptureLogs logs;
  ASSERT_TRUE(archives.cleanup_old_archives("g", paths.back()));
  EXPECT_TRUE(logs.contains("Deleting old archive: " + paths[0].string()));
  EXPECT_FALSE(fs::exists(paths[0]));
}

// Only the instructions directory exists here, as for a group that has not been deployed yet, and
// the cleanup still succeeds.
TEST(CleanupOldArchives, MissingGroupDirectoryIsNotAnError) {
  TempDir dir;
  EXPECT_TRUE(archives_in(dir).cleanup_old_archives("g", dir / "g" / "d"));
}

}  // namespace
}  // namespace velmora::host_command
