// The programs the agent starts itself (tar, unzip, the agent install script) get the three
// standard streams and no other descriptor of the agent.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "host_command/commands/install_script_process.h"
#include "host_command/unpack_process.h"

namespace velmora::host_command {
namespace {

// Lists the descriptors of the shell itself on standard error. The redirection is made once with
// exec, and ls runs as the shell's child (it is not the last command), so the shell never saves
// a descriptor of its own for it.
const std::string kListOwnDescriptors = "exec >&2; ls /proc/$$/fd; :";

// A descriptor opened without close-on-exec, as a library or another thread might leave one.
class LeakyDescriptor {
 public:
  LeakyDescriptor() : fd_(::open("/dev/null", O_RDONLY)) {}
  ~LeakyDescriptor() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(ChildDescriptors, ProgramsSeeOnlyTheStandardStreams) {
  const LeakyDescriptor leaky;
  ASSERT_GT(leaky.fd(), 2);

  auto unpacker = run_program("sh", {"-c", kListOwnDescriptors});
  ASSERT_TRUE(unpacker);
  EXPECT_EQ(unpacker->standard_error, "0\n1\n2\n");

  auto script = run_captured("/bin/sh", {"-c", kListOwnDescriptors}, "ULVAX_REGION", "test");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->stderr_bytes, "0\n1\n2\n");
}

}  // namespace
}  // namespace velmora::host_command
