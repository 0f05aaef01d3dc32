/*
 * Carries log events from calling threads to one background thread, which appends them to a file
 * that is renamed under its date when the day changes or it grows too large. Callers enqueue
 * formatted lines under a mutex; the thread takes the whole queue at once, writes without the
 * lock, flushes, then adds to a count that flush() waits on. init_logging opens the file, installs
 * the sink and only then starts the thread, and LogGuard undoes this by removing the sink before
 * the queue is drained and the thread joined.
 */
#include "logging/agent_logger.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/log_file.h"
#include "system/local_time.h"
#include "system/secure_files.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;

// The comparison is strict, so 67108864 bytes, exactly 64 MiB, is the first size that rotates.
constexpr std::uint64_t kMaxActiveBytes = 67108863;  // rotate once the file holds more
constexpr std::size_t kQueueCapacity = 16384;        // lines; beyond this they are dropped
constexpr int kKeepDays = 7;
// After a failed rotation the active file keeps every line; the rotation is tried again this much
// later rather than at every line.
constexpr auto kRotationRetryDelay = std::chrono::minutes(1);

std::error_code errno_code() {
  return {errno, std::generic_category()};
}

// Parses "YYYYMMDD" into the same integer form; none for anything else.
std::optional<int> parse_date(std::string_view text) {
  if (text.size() != 8)
    return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // For 20260320 the month is 202603 % 100 = 3 and the day is 20. Day 31 passes in every month,
  // which is enough because the result is only compared as a number.
  const int month = value / 100 % 100;
  const int day = value % 100;
  if (month < 1 || month > 12 || day < 1 || day > 31)
    return std::nullopt;
  return value;
}

// The date `days` days before the YYYYMMDD date `date`.
int days_before(int date, int days) {
  using namespace std::chrono;
  // Going through sys_days counts calendar days, so 20260302 less 7 gives 20260223, where plain
  // subtraction would give 20260295.
  const year_month_day ymd{year(date / 10000), month(static_cast<unsigned>(date / 100 % 100)),
                           day(static_cast<unsigned>(date % 100))};
  const year_month_day earlier{sys_days(ymd) - std::chrono::days(days)};
  return static_cast<int>(earlier.year()) * 10000 +
         static_cast<int>(static_cast<unsigned>(earlier.month())) * 100 +
         static_cast<int>(static_cast<unsigned>(earlier.day()));
}

}  // namespace

int local_date(std::chrono::system_clock::time_point t) {
  const std::tm tm = system::to_local_tm(t);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

LogConfig LogConfig::defaults(const std::filesystem::path& base_dir) {
  LogConfig config;
  config.log_dir = base_dir / "log";
  config.root_dir = base_dir;
  return config;
}

std::string LoggingError::text() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{}: {}", path_.string(), cause_.message());
    case Kind::AlreadyInstalled:
      return "a global log subscriber is already set";
  }
  return cause_.message();
}

// ---- RotatingWriter ----

RotatingWriter::RotatingWriter(std::filesystem::path log_dir, std::string program_name,
                               system::Clock& clock)
    : log_dir_(std::move(log_dir)),
      program_name_(std::move(program_name)),
      active_path_(log_dir_ / fmt::format("{}.log", program_name_)),
      clock_(&clock) {}

RotatingWriter::RotatingWriter(RotatingWriter&& other) noexcept
    : log_dir_(std::move(other.log_dir_)),
      program_name_(std::move(other.program_name_)),
      active_path_(std::move(other.active_path_)),
      file_(std::exchange(other.file_, nullptr)),
      bytes_(other.bytes_),
      date_(other.date_),
      retry_rotation_at_(other.retry_rotation_at_),
      clock_(other.clock_),
      line_cut_(other.line_cut_) {}

RotatingWriter& RotatingWriter::operator=(RotatingWriter&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr)
      std::fclose(file_);
    log_dir_ = std::move(other.log_dir_);
    program_name_ = std::move(other.program_name_);
    active_path_ = std::move(other.active_path_);
    file_ = std::exchange(other.file_, nullptr);
    bytes_ = other.bytes_;
    date_ = other.date_;
    retry_rotation_at_ = other.retry_rotation_at_;
    clock_ = other.clock_;
    line_cut_ = other.line_cut_;
  }
  return *this;
}

RotatingWriter::~RotatingWriter() {
  if (file_ != nullptr)
    std::fclose(file_);
}

std::expected<RotatingWriter, std::error_code> RotatingWriter::open(std::filesystem::path log_dir,
                                                                    std::string program_name,
                                                                    system::Clock& clock) {
  RotatingWriter writer(std::move(log_dir), std::move(program_name), clock);
  auto file = open_log_for_append(writer.active_path_);
  if (!file)
    return std::unexpected(file.error());
  writer.file_ = *file;
  std::error_code ec;
  // Counting starts at the size found on disk, so content from an earlier run counts toward the
  // limit.
  writer.bytes_ = fs::file_size(writer.active_path_, ec);
  if (ec)
    return std::unexpected(ec);
  const fs::file_time_type modified = fs::last_write_time(writer.active_path_, ec);
  if (ec)
    return std::unexpected(ec);
  // An agent restarted on a later day rotates yesterday's file at its first line.
  writer.date_ = local_date(std::chrono::file_clock::to_sys(modified));
  return writer;
}

std::expected<void, std::error_code> RotatingWriter::write(std::string_view line) {
  const int today = local_date(clock_->wall_now());
  const bool due = today != date_ || bytes_ > kMaxActiveBytes;
  // The delay holds back only a due rotation while a file is open. With no file there is nowhere
  // to put the line, so opening one is tried at every call.
  if (file_ == nullptr || (due && clock_->now() >= retry_rotation_at_)) {
    if (auto rotated = rotate(today); !rotated) {
      retry_rotation_at_ = clock_->now() + kRotationRetryDelay;
      if (file_ == nullptr)
        return rotated;
    }
  }
  // What a failed write left of the previous line is ended first rather than glued to this one.
  if (line_cut_) {
    if (auto ended = append("\n"); !ended)
      return ended;
    line_cut_ = false;
  }
  return append(line);
}

// Counts the bytes the stream accepted, even on a short write. errno is read before clearerr
// because a later library call may change it.
std::expected<void, std::error_code> RotatingWriter::append(std::string_view text) {
  const std::size_t n = std::fwrite(text.data(), 1, text.size(), file_);
  bytes_ += n;
  if (n != text.size()) {
    const std::error_code error = errno_code();
    std::clearerr(file_);
    line_cut_ = true;
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> RotatingWriter::rotate(int today) {
  std::error_code ec;
  if (file_ != nullptr) {
    // Closed before the rename: Windows refuses to rename a file that is open.
    std::fclose(file_);
    file_ = nullptr;
    // Named after the date of the file's lines, not today's: velmora-agent.20260320.log, then
    // velmora-agent.20260320.1.log and so on when that name is already taken.
    const std::string base = fmt::format("{}.{:08}", program_name_, date_);
    fs::path candidate = log_dir_ / fmt::format("{}.log", base);
    for (int n = 1; fs::exists(candidate, ec); ++n) {
      candidate = log_dir_ / fmt::format("{}.{}.log", base, n);
    }
    fs::rename(active_path_, candidate, ec);
    if (ec) {
      // Keep appending to the same file; the caller tries the rotation again later.
      if (auto reopened = open_log_for_append(active_path_))
        file_ = *reopened;
      return std::unexpected(ec);
    }
  }
  auto file = open_log_for_append(active_path_);
  if (!file)
    return std::unexpected(file.error());
  file_ = *file;
  bytes_ = 0;
  date_ = today;
  line_cut_ = false;
  purge(today);
  return {};
}

// Decides by the date in the name, not the modification time. With today 20260302 the cut-off is
// 20260223, so a file dated 20260222 goes and one dated 20260223 stays; YYYYMMDD integers order as
// the dates do. A file that cannot be removed is skipped and met again at the next rotation.
void RotatingWriter::purge(int today) const {
  const int oldest_kept = days_before(today, kKeepDays);
  const std::string prefix = program_name_ + ".";
  std::error_code ec;
  for (fs::directory_iterator it(log_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix))
      continue;
    // For velmora-agent.20260320.1.log this leaves 20260320.1.log, whose part before the first dot
    // is the date. The active velmora-agent.log leaves just log, which is no date, so it is kept.
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto date = parse_date(rest.substr(0, rest.find('.')));
    if (!date || *date >= oldest_kept)
      continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// stdio may hold text back until now, so a full disk can show up here after write() succeeded. How
// much reached the file is then unknown, and line_cut_ makes the next write start with a newline.
std::expected<void, std::error_code> RotatingWriter::flush() {
  if (file_ == nullptr || std::fflush(file_) == 0)
    return {};
  const std::error_code error = errno_code();
  std::clearerr(file_);
  line_cut_ = true;
  return std::unexpected(error);
}

// ---- the pipeline: sink -> bounded queue -> writer thread ----

class LogGuard::Pipeline final : public Sink {
 public:
  explicit Pipeline(RotatingWriter writer) : writer_(std::move(writer)) {}

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void write(const Event& event) override {
    std::string line = format_line(event);
    {
      std::lock_guard lock(mu_);
      // Once stopping_ is set the thread may already have made its last check, so a late line is
      // counted as dropped rather than left in a queue that nobody reads.
      if (stopping_ || queue_.size() >= kQueueCapacity) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(line));
      ++queued_;
    }
    wake_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mu_);
    // The target is fixed on entry: with queued_ at 5 and written_ at 3 the wait ends once
    // written_ reaches 5, however many lines arrive meanwhile. finished_ ends it after stop().
    const std::uint64_t target = queued_;
    done_.wait(lock, [&] { return written_ >= target || finished_; });
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_)
        return;
      // Set under the mutex so that the thread cannot test the old value and then sleep through
      // the notify.
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
      thread_.join();
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    done_.notify_all();
  }

  std::uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void run() {
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Stopping alone does not end the loop: lines still queued are written first, and the
        // thread leaves on finding the queue empty.
        if (queue_.empty() && stopping_)
          return;
        // Takes every waiting line and leaves queue_ the empty batch, so callers can fill it to
        // its full capacity again while these lines are written without the lock.
        batch.swap(queue_);
      }
      // A failed write or rotation costs the file these lines only; the next batch tries again.
      bool failed = false;
      for (const std::string& line : batch) {
        // write() stands on the left of || so that it still runs after an earlier line failed.
        failed = !writer_.write(line) || failed;
      }
      failed = !writer_.flush() || failed;
      if (failed) {
        // Which of them reached the file is unknown: an error the log cannot take, such as the
        // disk that filled, must still reach someone.
        for (const std::string& line : batch) {
          std::fputs(line.c_str(), stderr);
        }
        std::fflush(stderr);
      }
      {
        std::lock_guard lock(mu_);
        // Failed lines count too; otherwise flush() would keep waiting for lines that are not
        // tried again.
        written_ += batch.size();
      }
      // Must be empty before the next swap, or the lines just written would go back into queue_.
      batch.clear();
      done_.notify_all();
    }
  }

  RotatingWriter writer_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::string> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

LogGuard::LogGuard(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    if (pipeline_) {
      remove_sink();
      pipeline_->stop();
    }
    pipeline_ = std::move(other.pipeline_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  // Moving from a guard empties its pointer, so a moved-from guard has nothing to stop.
  if (!pipeline_)
    return;
  remove_sink();
  pipeline_->stop();
}

void LogGuard::flush() {
  if (pipeline_)
    pipeline_->flush();
}

std::uint64_t LogGuard::dropped() const {
  return pipeline_ ? pipeline_->dropped() : 0;
}

std::expected<LogGuard, LoggingError> init_logging(const LogConfig& config, system::Clock& clock) {
  if (auto made = system::create_dir(config.log_dir, config.restrict_log_dir); !made)
    return std::unexpected(LoggingError::io(made.error(), config.log_dir));
  auto writer = RotatingWriter::open(config.log_dir, config.program_name, clock);
  if (!writer) {
    return std::unexpected(LoggingError::io(
        writer.error(), config.log_dir / fmt::format("{}.log", config.program_name)));
  }

  auto pipeline = std::make_shared<LogGuard::Pipeline>(std::move(*writer));
  if (!install_sink(pipeline, config.verbose ? Level::Debug : Level::Info)) {
    const LoggingError error = LoggingError::already_installed();
    std::fputs(fmt::format("Unable to set the global log subscriber: {}\n", error.text()).c_str(),
               stderr);
    return std::unexpected(error);
  }
  // Started only after the sink is installed: a pipeline rejected above is destroyed, and
  // destroying a std::thread that is still joinable terminates the process. Lines logged before
  // this point wait in the queue.
  pipeline->start();
  return LogGuard(std::move(pipeline));
}

}  // namespace velmora::logging
