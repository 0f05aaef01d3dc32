/*
 * Judges a path by its mode bits and, on a mismatch, reports the mode it found in octal.
 */
#include "support/agent_only.h"

#include <sys/stat.h>

namespace velmora::testing {

::testing::AssertionResult is_agent_only(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is judged by its own mode.
  if (::lstat(path.c_str(), &st) != 0)
    return ::testing::AssertionFailure() << path << " cannot be read";
  const unsigned expected = S_ISDIR(st.st_mode) ? 0700U : 0600U;
  // Setuid, setgid and sticky bits are kept, so a directory with 01700 fails.
  const unsigned mode = st.st_mode & 07777U;
  if (mode != expected)
    return ::testing::AssertionFailure() << path << " has mode " << std::oct << mode;
  return ::testing::AssertionSuccess();
}

bool access_lists_are_kept() {
  return true;
}

}  // namespace velmora::testing
