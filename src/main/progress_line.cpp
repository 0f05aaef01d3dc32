/*
 * Draws the status line with two threads that share their state under `mutex_`. The event's thread
 * stores the event and its latest report; the drawing thread wakes every 200 ms, turns that state
 * into text and writes it over the old line. end_event erases the line under the same lock, so no
 * redraw can slip in after it until the next event starts.
 */
#include "main/progress_line.h"

#include <ostream>

#include <fmt/format.h>

namespace velmora::main {
namespace {

using system::ProgressUnit;

// Erases the line the cursor is on and returns to its start.
constexpr std::string_view kClear = "\r\x1b[K";
constexpr auto kRedraw = std::chrono::milliseconds(200);
// Longer lines would wrap on a narrow terminal, and a wrapped line cannot be redrawn in place.
constexpr std::size_t kMaxWidth = 79;

std::string bytes(std::uint64_t n) {
  constexpr double kMiB = 1024.0 * 1024.0;
  // The unit changes at 1 MiB: 524288 bytes give "512.0 KiB" and 1572864 bytes give "1.5 MiB".
  if (n < 1024 * 1024)
    return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / kMiB);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::string format_duration(std::chrono::milliseconds d) {
  // Precision drops as the time grows. From a minute on, fractions are cut off, not rounded:
  // 125900 ms become 125 whole seconds and print as "2 min 05 s".
  const double s = std::chrono::duration<double>(d).count();
  if (s < 10)
    return fmt::format("{:.2f} s", s);
  if (s < 60)
    return fmt::format("{:.1f} s", s);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{} min {:02} s", whole / 60, whole % 60);
}

ProgressLine::ProgressLine(std::ostream& out, bool live) : out_(out), live_(live) {
  // Started in the body, when all members are initialised, because the loop uses them at once.
  if (live_)
    drawer_ = std::thread([this] { draw_loop(); });
}

ProgressLine::~ProgressLine() {
  {
    // Set under the lock, so the drawer cannot miss it between its check and its wait; the join
    // then ends the thread before the members go away.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (drawer_.joinable())
    drawer_.join();
}

void ProgressLine::start_event(std::string_view name) {
  const std::lock_guard lock(mutex_);
  event_ = std::string(name);
  event_started_ = Clock::now();
  // Without this the new event would show the previous event's last report instead of its own
  // elapsed time.
  last_.reset();
}

void ProgressLine::end_event() {
  const std::lock_guard lock(mutex_);
  event_.reset();
  // Only the drawing thread sets `drawn_`, so without `live` no escape sequence reaches the
  // stream.
  if (drawn_) {
    out_ << kClear << std::flush;
    drawn_ = false;
  }
}

void ProgressLine::progress(const system::Progress& report) {
  const std::lock_guard lock(mutex_);
  if (report.unit == ProgressUnit::Files)
    files_installed_ = report.done;
  last_ = report;
  // The report's subject may not outlive this call, so its text is copied and the view in `last_`
  // is blanked to leave nothing dangling.
  subject_ = std::string(report.subject);
  last_->subject = {};
  last_at_ = Clock::now();
}

std::uint64_t ProgressLine::files_installed() const {
  const std::lock_guard lock(mutex_);
  return files_installed_;
}

std::string ProgressLine::text(Clock::time_point now) const {
  std::string line = fmt::format("  {}: ", *event_);
  if (!last_) {
    line += format_duration(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - event_started_));
  } else {
    const system::Progress& p = *last_;
    switch (p.unit) {
      case ProgressUnit::Bytes: {
        line += bytes(p.done);
        if (p.total)
          line += " of " + bytes(*p.total);
        // The rate is the average from the event's start to the last report, not to now, so it
        // holds still between reports: 16 MiB reported after 2 s give "8.0 MiB/s".
        const double elapsed = seconds(last_at_ - event_started_);
        if (elapsed > 0)
          line += fmt::format(
              ", {}/s", bytes(static_cast<std::uint64_t>(static_cast<double>(p.done) / elapsed)));
        break;
      }
      case ProgressUnit::Entries:
        line += fmt::format("unpacked {} entries", p.done);
        break;
      case ProgressUnit::Files:
        line += fmt::format("files {} of {}", p.done, p.total.value_or(p.done));
        break;
      case ProgressUnit::Seconds:
        // Time runs on from the last report, so one report at a script's start is enough to keep
        // the line counting.
        line += fmt::format("{} {:.1f} s of {} s", subject_, seconds(now - last_at_),
                            p.total.value_or(0));
        break;
    }
  }
  if (line.size() > kMaxWidth)
    line.resize(kMaxWidth);
  return line;
}

void ProgressLine::draw_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The wait releases the lock, which lets reports in between redraws; the state is checked
    // again after it, as a stop may have ended the wait.
    wake_.wait_for(lock, kRedraw);
    if (stopping_ || !event_)
      continue;
    out_ << kClear << text(Clock::now()) << std::flush;
    drawn_ = true;
  }
}

}  // namespace velmora::main
