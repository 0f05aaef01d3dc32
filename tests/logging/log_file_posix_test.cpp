#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "logging/agent_logger.h"
#include "logging/deployment_logger.h"
#include "support/temp_dir.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

// The descriptor this process holds open on `path`, if any.
std::optional<int> open_descriptor_of(const fs::path& path) {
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
    ASSERT_TRUE(fd) << path;
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0) << path;
  }
}

// An append-only directory refuses renames, even to root, the way a file held open by another
// program refuses them on Windows. Not every file system or container allows setting it.
class AppendOnlyDirectory {
 public:
  explicit AppendOnlyDirectory(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY)) {
    set(true);
  }
  ~AppendOnlyDirectory() {
    set(false);
    ::close(fd_);
  }
  bool active() const { return active_; }
  void set(bool on) {
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0)
      return;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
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
    clock.advance(seconds(59));
    ASSERT_TRUE(writer->write("still locked\n"));
    writer->flush();
    EXPECT_EQ(read_file(active), "yesterday\nwhile locked\nstill locked\n");
  }
  clock.advance(seconds(1));
  ASSERT_TRUE(writer->write("rotated\n"));
  writer->flush();
  EXPECT_EQ(read_file(dir / "velmora-agent.20260319.log"),
            "yesterday\nwhile locked\nstill locked\n");
  EXPECT_EQ(read_file(active), "rotated\n");
}

}  // namespace
}  // namespace velmora::logging
