/*
 * Checks the choice of a rollback target and the file that keeps a group's past deployments. The
 * target tests work on lists built in memory, written as short outcome strings, while the file
 * tests append entries and read them back from a temporary directory. Entries run oldest first in
 * both, so the last one is the most recent deployment.
 */
#include "host_command/deployment_history.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Ids follow position, so "oxo" gives A succeeded, B failed, C succeeded.
std::vector<HistoryEntry> history_of(std::string_view outcomes) {
  std::vector<HistoryEntry> entries;
  for (const char outcome : outcomes) {
    HistoryEntry entry;
    entry.deployment_id = std::string(1, static_cast<char>('A' + entries.size()));
    entry.outcome = outcome == 'o' ? "Succeeded" : "Failed";
    entries.push_back(entry);
  }
  return entries;
}

TEST(RollbackTarget, IsTheNewestSuccessBeforeTheMostRecentDeployment) {
  struct Case {
    std::string_view outcomes;  // oldest first: o succeeded, x failed
    std::optional<std::string> target;
    std::vector<std::string> kept;
  };
  for (const Case& c : {
           // C is the most recent deployment and is passed over, so B is the target. In the next
           // row B itself is the most recent: it is kept, but only A can be the target.
           Case{"oox", "B", {"B", "A"}},
           Case{"oo", "A", {"B", "A"}},
           Case{"oxo", "A", {"C", "A"}},
           Case{"oxx", "A", {"A"}},
           Case{"o", std::nullopt, {"A"}},
           Case{"xo", std::nullopt, {"B"}},
           Case{"xx", std::nullopt, {}},
           Case{"", std::nullopt, {}},
       }) {
    const std::vector<HistoryEntry> history = history_of(c.outcomes);
    const auto target = rollback_target(history);
    EXPECT_EQ(target ? std::optional(target->deployment_id) : std::nullopt, c.target) << c.outcomes;
    EXPECT_EQ(kept_for_rollback(history), c.kept) << c.outcomes;
  }
}

TEST(DeploymentHistory, AppendsAndReadsBackEveryField) {
  TempDir dir;
  const fs::path file = history_file(dir.path(), "web");
  EXPECT_EQ(file, dir / "web_history.jsonl");
  EXPECT_TRUE(read_history(file).empty());
  const HistoryEntry first{
      "local-1",     "/srv/a.tgz", "tgz",
      "appspec.yml", "shop",       "LocalFleet",
      "DISALLOW",    "Succeeded",  history_time(std::chrono::system_clock::time_point{})};
  HistoryEntry second = first;
  second.deployment_id = "local-2";
  second.outcome = "Failed";
  ASSERT_TRUE(append_history(file, first));
  ASSERT_TRUE(append_history(file, second));
  EXPECT_EQ(read_history(file), (std::vector<HistoryEntry>{first, second}));
  EXPECT_EQ(first.time, "1970-01-01T00:00:00Z");
}

TEST(DeploymentHistory, SkipsDamagedLinesAndKeepsTheNewestEntries) {
  TempDir dir;
  // The second line is valid JSON but lacks the other fields, and it is skipped as well.
  const fs::path file = dir.write("web_history.jsonl", "not json\n{\"deployment_id\": \"x\"}\n");
  EXPECT_TRUE(read_history(file).empty());
  HistoryEntry entry;
  for (std::size_t i = 0; i < kMaxHistoryEntries + 3; ++i) {
    entry.deployment_id = "local-" + std::to_string(i);
    ASSERT_TRUE(append_history(file, entry));
  }
  const std::vector<HistoryEntry> kept = read_history(file);
  ASSERT_EQ(kept.size(), kMaxHistoryEntries);
  // Ids start at 0 and three too many are appended, so local-0 to local-2 have been dropped.
  EXPECT_EQ(kept.front().deployment_id, "local-3");
  EXPECT_EQ(kept.back().deployment_id, "local-" + std::to_string(kMaxHistoryEntries + 2));
}

}  // namespace
}  // namespace velmora::host_command
