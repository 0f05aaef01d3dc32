#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "ulvax_clients/wire_log.h"

namespace velmora::ulvax_clients {
namespace {
namespace fs = std::filesystem;

// The descriptor of this process open on `path`, or -1.
int open_descriptor_of(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// Request headers name buckets and hosts, and hook scripts must not inherit the file.
TEST(WireLogFile, IsOwnerOnlyAndNotInherited) {
  testing::TempDir tmp;
  const fs::path existing = wire_log_path(tmp.path(), "old");
  std::ofstream(existing) << "from an older agent\n";
  fs::permissions(existing, fs::perms(0644));
  for (std::string_view program : {"new", "old"}) {
    auto wire = WireLogInterceptor::create(tmp.path(), program);
    ASSERT_TRUE(wire) << program;
    EXPECT_EQ(fs::status((*wire)->path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << program;
    const int fd = open_descriptor_of((*wire)->path());
    ASSERT_GE(fd, 0) << program;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << program;
  }
}

}  // namespace
}  // namespace velmora::ulvax_clients
