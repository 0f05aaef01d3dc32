/*
 * Tests FileLock between processes. A forked child takes the lock and reports through a pipe, so
 * the parent goes on only once the lock is held; killing the child then shows that its death frees
 * the lock. The last test offers paths that are no regular files.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "system/file_lock.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Who holds the lock at `path`; a failed look fails the test.
std::optional<std::string> holder_now(const std::filesystem::path& path) {
  auto holder = FileLock::holder_of(path);
  EXPECT_TRUE(holder.has_value()) << holder.error().message();
  return holder.value_or(std::nullopt);
}

// A process that holds the lock at `path` as "<pid> other" until it is killed.
class OtherHolder {
 public:
  // The read below blocks until the child has tried to take the lock, so no sleep is needed. The
  // child then pauses for good and must be ended by a signal.
  explicit OtherHolder(const fs::path& path) {
    std::array<int, 2> ready{};
    EXPECT_EQ(::pipe(ready.data()), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto lock = FileLock::try_acquire(path, std::to_string(::getpid()) + " other");
      const char taken = lock ? 'y' : 'n';
      (void)::write(ready[1], &taken, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char taken = 0;
    EXPECT_EQ(::read(ready[0], &taken, 1), 1);
    EXPECT_EQ(taken, 'y');
    ::close(ready[0]);
  }
  ~OtherHolder() { end(); }

  std::string text() const { return std::to_string(pid_) + " other"; }
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Clearing the pid makes a second call do nothing, so the destructor may follow an explicit
      // end().
      pid_ = 0;
    }
  }

 private:
  pid_t pid_ = 0;
};

TEST(FileLockPosix, AnotherProcessHoldsItUntilItDies) {
  TempDir dir;
  const auto path = dir / "agent.lock";
  OtherHolder other(path);
  const auto refused = FileLock::try_acquire(path, "mine");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().held_by, std::optional<std::string>(other.text()));
  EXPECT_EQ(holder_now(path), std::optional<std::string>(other.text()));

  other.end();  // killed: nothing released it but its end
  EXPECT_EQ(holder_now(path), std::nullopt);
  EXPECT_TRUE(FileLock::try_acquire(path, "mine").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(FileLockPosix, AcquireWaitsForAnotherProcessAfterSayingWhom) {
  TempDir dir;
  const auto path = dir / "group.lock";
  OtherHolder other(path);
  // Copied before the wait, because end() sets the pid to 0 and text() would then give "0 other".
  const std::string holder = other.text();
  std::string waited_for;
  auto lock = FileLock::acquire(path, "mine", [&](std::string_view held_by) {
    waited_for = held_by;
    // Killing the holder inside the callback is what lets acquire finish; otherwise it would wait
    // on a child that is paused.
    other.end();
  });
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(waited_for, holder);
}

TEST(FileLockPosix, OnlyARegularFileIsALock) {
  TempDir dir;
  const auto target = dir.write("target", "keep");
  fs::create_symlink(target, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "directory");
  for (const char* name : {"link", "fifo", "directory"}) {
    const auto refused = FileLock::try_acquire(dir / name, "mine");
    ASSERT_FALSE(refused.has_value()) << name;
    // An unusable path is told apart from a held lock: no holder is named and an error is set
    // instead.
    EXPECT_FALSE(refused.error().held_by.has_value()) << name;
    EXPECT_TRUE(refused.error().error) << name;
  }
  // The link's target keeps its text, so no holder text was written through the link.
  EXPECT_EQ(velmora::testing::read_file(target), "keep");
}

}  // namespace
}  // namespace velmora::system
