/*
 * Covers log file behaviour that needs Linux itself: descriptors across exec, renames that the
 * directory refuses, and disks that run full. The append-only flag stands for a blocked rotation,
 * and a tiny mounted file system with a filler file stands for a full disk. Both need rights that
 * a test run may lack, so those tests skip themselves when the setup does not work. The disk tests
 * fill up, log until something fails, and then check where the text ended up.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "logging/agent_logger.h"
#include "logging/deployment_logger.h"
#include "logging/log.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

// The descriptor this process holds open on `path`, if any.
std::optional<int> open_descriptor_of(const fs::path& path) {
  // Each entry here is a link named after a descriptor and pointing to its file. An entry that
  // cannot be read yields an empty path and simply does not match.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path)
      return std::stoi(entry.path().filename().string());
  }
  return std::nullopt;
}

TEST(LogFiles, AreNotInheritedByTheProcessesTheAgentStarts) {
  TempDir dir;
  system::ManualClock clock;
  auto writer = RotatingWriter::open(dir.path(), "velmora-agent", clock);
  ASSERT_TRUE(writer);
  LogConfig config;
  config.root_dir = dir / "root";
  auto deployment_log = DeploymentLogger::create(config, clock);
  ASSERT_TRUE(deployment_log);
  for (const fs::path& path : {writer->active_path(), deployment_log->path()}) {
    const std::optional<int> fd = open_descriptor_of(path);
    // Must come before fcntl below: a log that is not held open has no descriptor to ask about.
    ASSERT_TRUE(fd) << path;
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0) << path;
  }
}

// An append-only directory refuses renames, even to root, the way a file held open by another
// program refuses them on Windows. Not every file system or container allows setting it.
class AppendOnlyDirectory {
 public:
  // If the open fails, the ioctl calls fail as well and active() stays false, so the caller needs
  // just that one check.
  explicit AppendOnlyDirectory(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY)) {
    set(true);
  }
  // The flag has to be cleared before the temporary directory is removed, since entries of an
  // append-only directory cannot be deleted. Objects of this class must therefore end before the
  // TempDir does.
  ~AppendOnlyDirectory() {
    set(false);
    ::close(fd_);
  }
  bool active() const { return active_; }
  void set(bool on) {
    int flags = 0;
    // The current flags are read first so that only the append bit changes and the others are
    // written back as they were.
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0)
      return;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    // True only when the flag was wanted and the system accepted it; clearing always leaves it
    // false.
    active_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0 && on;
  }

 private:
  int fd_;
  bool active_ = false;
};

TEST(RotatingWriterPosix, AFailedRotationKeepsEveryLineAndIsRetriedAMinuteLater) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TempDir dir;
  const fs::path active = dir / "velmora-agent.log";
  dir.write("velmora-agent.log", "yesterday\n");
  const system_clock::time_point today =
      sys_days(year_month_day{year(2026), month(3), day(20)}) + hours(12);
  // A file from the day before makes the very first write want to rotate.
  fs::last_write_time(active, file_clock::from_sys(today - days(1)));
  system::ManualClock clock;
  clock.set_wall(today);
  auto writer = RotatingWriter::open(dir.path(), "velmora-agent", clock);
  ASSERT_TRUE(writer);
  {
    AppendOnlyDirectory locked(dir.path());
    if (!locked.active())
      GTEST_SKIP() << "append-only directories are not available here";
    ASSERT_TRUE(writer->write("while locked\n"));
    // 59 seconds after the failed attempt the writer must still be waiting. A new attempt here
    // would fail again and, if it restarted the minute, the write one second later would not
    // rotate.
    clock.advance(seconds(59));
    ASSERT_TRUE(writer->write("still locked\n"));
    writer->flush();
    EXPECT_EQ(read_file(active), "yesterday\nwhile locked\nstill locked\n");
  }
  // Now 60 seconds have passed and the block above has lifted the lock, so the next write rotates.
  clock.advance(seconds(1));
  ASSERT_TRUE(writer->write("rotated\n"));
  writer->flush();
  // The file keeps the date of 19 March although two of its lines were written on the 20th,
  // because they were added while it could not be renamed.
  EXPECT_EQ(read_file(dir / "velmora-agent.20260319.log"),
            "yesterday\nwhile locked\nstill locked\n");
  EXPECT_EQ(read_file(active), "rotated\n");
}

// Fills what is left of `disk` with a file of its own, or only `bytes` of it.
void fill(const testing::SmallFileSystem& disk, std::size_t bytes = SIZE_MAX) {
  std::ofstream filler(disk / "filler", std::ios::binary);
  const std::string block(4096, 'f');
  // Writes whole blocks of 4096 bytes, so 8 KiB means two of them. With the default limit it goes
  // on until a write fails.
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    // The flush sends each block to the disk at once; otherwise a full disk would go unnoticed
    // while the data sat in the stream's buffer.
    if (!filler.write(block.data(), static_cast<std::streamsize>(block.size())) ||
        !filler.flush()) {
      return;
    }
  }
}

// A line that a full disk cut short is ended when space returns; the next line is never glued to
// it.
TEST(RotatingWriterPosix, AfterAFullDiskTheNextLineStartsOnALineOfItsOwn) {
  testing::SmallFileSystem disk(16 * 1024);
  if (!disk.mounted())
    GTEST_SKIP() << disk.why_not();
  fill(disk, 8 * 1024);
  system::ManualClock clock;
  clock.set_wall(system_clock::now());
  auto writer = RotatingWriter::open(disk.path(), "velmora-agent", clock);
  ASSERT_TRUE(writer);
  const std::string line = std::string(999, 'a') + "\n";
  bool failed = false;
  // A line may be accepted into a buffer and fail only on its way to the disk, so both calls are
  // checked.
  for (int i = 0; i < 32 && !failed; ++i)
    failed = !writer->write(line) || !writer->flush();
  ASSERT_TRUE(failed);
  // Frees space without touching the log, so the partly written line is still its last one.
  fs::remove(disk / "filler");
  ASSERT_TRUE(writer->write("space again\n"));
  ASSERT_TRUE(writer->flush());
  const std::string text = read_file(disk / "velmora-agent.log");
  // The "a" before the newline is the cut line, now ended; the new text follows on its own line.
  EXPECT_TRUE(text.ends_with("a\nspace again\n")) << text.substr(text.size() - 40);
}

TEST(DeploymentLoggerPosix, AfterAFullDiskTheNextLineStartsOnALineOfItsOwn) {
  testing::SmallFileSystem disk(16 * 1024);
  if (!disk.mounted())
    GTEST_SKIP() << disk.why_not();
  fill(disk, 8 * 1024);
  auto logger = DeploymentLogger::create(LogConfig::defaults(disk.path()));
  ASSERT_TRUE(logger);
  bool failed = false;
  for (int i = 0; i < 32 && !failed; ++i)
    failed = !logger->log(std::string(999, 'a'));
  ASSERT_TRUE(failed);
  fs::remove(disk / "filler");
  ASSERT_TRUE(logger->log("space again"));
  const std::string text = read_file(logger->path());
  // Starts the search one character before the final newline, so it finds the end of the previous
  // line and keeps only the last one.
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  // A proper last line has 26 characters of timestamp and space, 11 of text and a newline, 38 in
  // total. The limit of 40 leaves no room for remains of the cut line.
  EXPECT_TRUE(last.starts_with("[") && last.ends_with("] space again\n") && last.size() < 40)
      << last.substr(0, 80);
}

// Lines the agent log cannot take still reach someone: standard error, which the service manager
// keeps.
TEST(InitLoggingPosix, LinesAFullDiskRefusesGoToStandardError) {
  testing::SmallFileSystem disk(16 * 1024);
  if (!disk.mounted())
    GTEST_SKIP() << disk.why_not();
  LogConfig config = LogConfig::defaults(disk.path());
  fs::create_directories(config.log_dir);
  // The log must exist before the disk is filled, so that init_logging can open it and only the
  // write fails.
  std::ofstream(config.log_dir / "velmora-agent.log").flush();
  fill(disk);
  ::testing::internal::CaptureStderr();
  {
    auto guard = init_logging(config);
    ASSERT_TRUE(guard);
    // The message itself speaks of a full disk, but it is plain text here; the real failure comes
    // from the filled file system.
    error("Failed to start deployment tracking: IO error: /x/d-1: No space left on device");
    guard->flush();
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("ERROR Failed to start deployment tracking: IO error: /x/d-1: No space left "
                      "on device\n"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace velmora::logging
