// A file system of a few KiB (tmpfs) mounted on a fresh directory for one test, so that the code
// under test meets a disk that fills as a host's would. Only root may mount: `mounted()` is false
// and `why_not()` says why elsewhere, and the test skips. POSIX only.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace velmora::testing {

class SmallFileSystem {
 public:
  // `inodes`: how many files and directories it holds, its root among them; 0 for the default.
  explicit SmallFileSystem(std::size_t bytes, std::size_t inodes = 0) {
    std::filesystem::create_directories(path());
    std::string options = fmt::format("size={},mode=0755", bytes);
    if (inodes > 0) {
      options += fmt::format(",nr_inodes={}", inodes);
    }
    if (::mount("tmpfs", path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_not_ = fmt::format("cannot mount a small tmpfs: {}",
                             std::error_code(errno, std::generic_category()).message());
    }
  }
  ~SmallFileSystem() {
    if (mounted_) {
      ::umount2(path().c_str(), MNT_DETACH);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  std::filesystem::path path() const { return dir_ / "small"; }
  std::filesystem::path operator/(std::string_view name) const { return path() / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace velmora::testing
