// The live status line of a local deployment on a terminal: one line below the event that is
// running, redrawn in place a few times a second with how far its long step has come.
//
//   DownloadBundle: 12.4 MiB of 40.0 MiB, 8.1 MiB/s
//   DownloadBundle: unpacked 1200 entries
//   Install: files 1200 of 20000
//   ValidateService: scripts/check.sh 3.2 s of 300 s
//
// The event's thread reports (`system::report_progress`); a drawing thread of its own reads the
// latest report, so a step that reports per file costs no terminal writes. Without `live`
// nothing is drawn and only the count of installed files is kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "system/progress.h"

namespace velmora::main {

class ProgressLine final : public system::ProgressListener {
 public:
  ProgressLine(std::ostream& out, bool live);
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The line follows event `name` until `end_event`, which clears it.
  void start_event(std::string_view name);
  void end_event();

  void progress(const system::Progress& report) override;

  // Files the deployment's installs copied.
  std::uint64_t files_installed() const;

 private:
  using Clock = std::chrono::steady_clock;

  void draw_loop();
  std::string text(Clock::time_point now) const;  // under `mutex_`

  std::ostream& out_;
  const bool live_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<std::string> event_;  // none between events
  Clock::time_point event_started_;
  std::optional<system::Progress> last_;
  std::string subject_;  // `last_`'s subject, kept beyond the report
  Clock::time_point last_at_;
  bool drawn_ = false;
  std::uint64_t files_installed_ = 0;
  std::thread drawer_;
};

// "0.42 s", "12.3 s", "2 min 05 s"
std::string format_duration(std::chrono::milliseconds d);

}  // namespace velmora::main
