// A file-based tracker over a temporary directory, with a manual clock.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/deployment_tracker.h"
#include "support/temp_dir.h"
#include "system/clock.h"
#include "system/secure_files_platform.h"

namespace velmora::runtime::test {

namespace fs = std::filesystem;

class TrackerTest : public ::testing::Test {
 protected:
  FileBasedDeploymentTracker make_tracker(bool restrict_dir = false) {
    return FileBasedDeploymentTracker(dir(), FileBasedDeploymentTracker::kDefaultStaleAge,
                                      std::make_shared<system::WindowsFileOperations>(),
                                      restrict_dir, clock_);
  }
  fs::path dir() const { return tmp_ / "ongoing-deployment"; }
  // Writes a record with a modification time `age` before the clock's wall time. Where the file
  // system keeps whole seconds only (Windows), the time is rounded up so that the record is not
  // older than asked.
  void write_record(const std::string& name, const std::string& content, std::chrono::seconds age) {
    const fs::path path = tmp_.write("ongoing-deployment/" + name, content);
    const auto when = std::chrono::file_clock::from_sys(clock_.wall_now() - age);
    fs::last_write_time(path, when);
    if (fs::last_write_time(path) < when) {
      fs::last_write_time(path, std::chrono::ceil<std::chrono::seconds>(when));
    }
  }

  testing::TempDir tmp_;
  system::ManualClock clock_;
};

}  // namespace velmora::runtime::test
