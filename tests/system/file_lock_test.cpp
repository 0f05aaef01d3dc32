/*
 * Tests FileLock within one process: the thread that holds a lock may take it again, while other
 * threads wait or are refused. The holder's text is followed through nesting, refusal and release,
 * and holder_pid is checked on sample texts.
 */
#include "system/file_lock.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::system {
namespace {

using velmora::testing::TempDir;

// Who holds the lock at `path`; a failed look fails the test.
std::optional<std::string> holder_now(const std::filesystem::path& path) {
  auto holder = FileLock::holder_of(path);
  EXPECT_TRUE(holder.has_value()) << holder.error().message();
  return holder.value_or(std::nullopt);
}

TEST(FileLock, TheHoldingThreadNestsAndOtherThreadsWaitForTheLastRelease) {
  TempDir dir;
  const auto path = dir / "group.lock";
  // Held in optionals so that reset() can release each lock at a chosen point.
  std::optional<FileLock> outer(*FileLock::try_acquire(path, "1 outer"));
  int waits_on_this_thread = 0;
  std::optional<FileLock> inner(
      *FileLock::acquire(path, "1 inner", [&](std::string_view) { ++waits_on_this_thread; }));
  EXPECT_EQ(waits_on_this_thread, 0);
  // The nested acquire leaves the first text in place: the file still names "1 outer", not "1
  // inner".
  EXPECT_EQ(holder_now(path), std::optional<std::string>("1 outer"));

  std::vector<std::string> waited_for;
  std::atomic<bool> waiting{false};
  std::atomic<bool> taken{false};
  std::thread other([&] {
    auto lock = FileLock::acquire(path, "1 other", [&](std::string_view held_by) {
      waited_for.emplace_back(held_by);
      waiting = true;
    });
    ASSERT_TRUE(lock.has_value());
    taken = true;
  });
  // Once the callback has run, the other thread is known to have found the lock held, so the
  // releases below happen while it waits.
  while (!waiting) {
    std::this_thread::yield();
  }
  inner.reset();
  // One of two nested holds is gone, but the lock stays taken until the outer one is released too.
  EXPECT_FALSE(taken);
  outer.reset();
  other.join();
  EXPECT_TRUE(taken);
  // Exactly one element also shows that the callback ran once for the whole wait.
  EXPECT_THAT(waited_for, ::testing::ElementsAre("1 outer"));
  EXPECT_EQ(holder_now(path), std::nullopt);
}

TEST(FileLock, AThreadThatMayNotWaitIsToldWhoHoldsIt) {
  TempDir dir;
  const auto path = dir / "agent.lock";
  const FileLock held = *FileLock::try_acquire(path, "42");
  std::optional<LockRefused> refused;
  // A second thread is needed, since the holding thread would simply nest. The join comes before
  // refused is read, so the two threads do not race on it.
  std::thread([&] {
    auto again = FileLock::try_acquire(path, "43");
    if (!again) {
      refused = again.error();
    }
  }).join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->held_by, std::optional<std::string>("42"));
}

TEST(FileLock, NobodyHoldsAMissingOrReleasedLockAndItsTextIsGone) {
  TempDir dir;
  const auto path = dir / "state" / "agent.lock";
  // Neither the file nor its directory exists yet; that counts as not held, not as a failed look.
  EXPECT_EQ(holder_now(path), std::nullopt);
  std::filesystem::create_directories(path.parent_path());
  { const FileLock held = *FileLock::try_acquire(path, "7 worker"); }
  EXPECT_EQ(holder_now(path), std::nullopt);
  EXPECT_EQ(velmora::testing::read_file(path), "");
}

TEST(FileLock, HolderPidIsTheLeadingNumber) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> pid;
  };
  // The number must start the text and end at a space or at the end: "1234 deploy-local" gives
  // 1234, while "12x" and " 12" give nothing, and neither does 0.
  for (const Case& c :
       {Case{"1234", 1234}, Case{"1234 deploy-local", 1234}, Case{"1234 deployment d-1", 1234},
        Case{"", std::nullopt}, Case{"0", std::nullopt}, Case{"12x", std::nullopt},
        Case{" 12", std::nullopt}, Case{"deploy-local", std::nullopt}}) {
    EXPECT_EQ(holder_pid(c.text), c.pid) << c.text;
  }
}

}  // namespace
}  // namespace velmora::system
