/*
 * Checks the agent log at three levels: the text of one line, the file writer that rotates and
 * purges, and the guard that init_logging returns. The format tests build an Event by hand and
 * compare whole strings. The writer tests share a temporary directory and a manual clock, so a
 * date change or a 64 MiB file costs no real time or disk. The guard tests log through the free
 * functions such as info and error, let the guard go out of scope, and then read the file back.
 * Both file-based fixtures pin the time zone first.
 */
#include "logging/agent_logger.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/agent_only.h"
#include "support/temp_dir.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

// Local dates decide rotation; pin the zone so the dates below are the ones meant.
class UtcZone : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again; setting the variable alone may leave a zone it has
  // already loaded in use.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Builds a UTC instant. The hour defaults to noon, so a test that wants 14:05:09 adds two hours,
// five minutes and nine seconds.
system_clock::time_point at(int y, unsigned m, unsigned d, int hour = 12) {
  return sys_days(year_month_day{year(y), month(m), day(d)}) + hours(hour);
}

void set_mtime(const fs::path& p, system_clock::time_point t) {
  // File times use a clock with an epoch of its own, so the system time has to be converted, not
  // just cast.
  fs::last_write_time(p, file_clock::from_sys(t));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // Directory iteration has no defined order; the sort below is what lets tests compare against a
  // fixed list.
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_lines(const std::string& text) {
  // Counts line ends, so a last line that was cut short before its newline is not counted.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(FormatLine, WritesTheAgentLogLayoutByteForByte) {
  // Noon plus 2:05:09.870 must print as 14:05:09: the milliseconds are cut off, since rounding
  // would give :10.
  Event event{at(2026, 3, 20) + hours(2) + minutes(5) + seconds(9) + milliseconds(870),
              Level::Info,
              "Bundle downloaded",
              {{"revision_source", "Bluvo"}, {"deployment_id", "d-1"}},
              {}};
  // The two spaces before INFO are the separator and the padding that level_name puts in front of
  // four-letter names.
  EXPECT_EQ(
      format_line(event),
      "2026-03-20 14:05:09  INFO Bundle downloaded revision_source=Bluvo deployment_id=d-1\n");

  event.level = Level::Warn;
  event.fields = {{"attempt", 2}};
  // Spans print outermost first, joined by a colon and closed by a colon and a space. A span
  // without fields, like script here, prints its bare name with no braces.
  event.spans = {{"deployment", {{"deployment_id", "d-1"}, {"command_name", "Install"}}},
                 {"script", {}}};
  EXPECT_EQ(format_line(event),
            "2026-03-20 14:05:09  WARN deployment{deployment_id=d-1 command_name=Install}:script: "
            "Bundle downloaded attempt=2\n");
}

TEST(FormatLine, AValueFromOutsideNeverForgesALine) {
  // Line breaks and control characters are planted in the message, a field value and a span value,
  // because each of the three reaches the line. They must come out as visible escapes, so that the
  // one real newline is the one ending the line.
  const Event event{at(2026, 3, 20) + hours(2) + minutes(5) + seconds(9),
                    Level::Info,
                    "Deployment spec parsed\n",
                    {{"deployment_group", "web\n2026-03-20 14:05:09 ERROR FORGED-LINE"}},
                    {{"deployment", {{"app", "shop\r\x1b[31m\t\x7f"}}}}};
  EXPECT_EQ(format_line(event),
            "2026-03-20 14:05:09  INFO deployment{app=shop\\r\\u{1b}[31m\\t\\u{7f}}: Deployment "
            "spec parsed\\n deployment_group=web\\n2026-03-20 14:05:09 ERROR FORGED-LINE\n");
}

TEST(FormatLine, AHugeValueIsCutOnACharacterBoundary) {
  // 4095 ASCII bytes, then a two-byte character across the limit, then 2 MB more.
  const std::string value = std::string(4095, 'a') + "\xc3\xa9" + std::string(2 << 20, 'b');
  const Event event{at(2026, 3, 20),
                    Level::Info,
                    "Deployment spec parsed",
                    {{"app", value}},
                    {{"deployment", {{"app", value}}}}};
  const std::string line = format_line(event);
  // The limit is 4096 bytes, and byte 4096 is the first half of the two-byte character. The cut
  // therefore falls back to 4095, and the remainder counts both halves: 2 + 2097152 = 2097154 more
  // bytes. The same cut applies to the field and to the span value.
  const std::string cut =
      std::string(4095, 'a') + fmt::format("... [{} more bytes]", 2 + (2 << 20));
  EXPECT_EQ(line, "2026-03-20 12:00:00  INFO deployment{app=" + cut +
                      "}: Deployment spec parsed app=" + cut + "\n");
}

TEST(FormatLine, PadsEveryLevelToFiveCharacters) {
  // Names are padded on the left, so the message starts in the same column whatever the level.
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), " INFO");
  EXPECT_EQ(level_name(Level::Warn), " WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

class RotatingWriterTest : public UtcZone {
 protected:
  TempDir dir;
  // The writer keeps following this clock after it is opened, so a test can move time forward
  // between two writes.
  system::ManualClock clock;
  fs::path active() const { return dir / "velmora-agent.log"; }
};

TEST_F(RotatingWriterTest, AppendsToTheActiveLog) {
  dir.write("velmora-agent.log", "earlier\n");
  // The file was just created with the real time as its date, so the clock must show the real day
  // too; another day would make the first write rotate the file.
  clock.set_wall(system_clock::now());
  auto writer = RotatingWriter::open(dir.path(), "velmora-agent", clock);
  ASSERT_TRUE(writer);
  // The count starts from what is already in the file: 8 bytes of "earlier\n", then 6 more for
  // "later\n" make 14. Without that start, a restarted agent would let the file grow past its size
  // limit.
  EXPECT_EQ(writer->bytes(), 8u);
  ASSERT_TRUE(writer->write("later\n"));
  writer->flush();
  EXPECT_EQ(read_file(active()), "earlier\nlater\n");
  EXPECT_EQ(writer->bytes(), 14u);
}

TEST_F(RotatingWriterTest, RotatesAFileFromAnEarlierDayAtTheFirstLine) {
  dir.write("velmora-agent.log", "yesterday\n");
  // Only 61 minutes lie between this file time and the clock, which shows that the calendar date
  // decides, not an age of 24 hours.
  set_mtime(active(), at(2026, 3, 19, 23));
  clock.set_wall(at(2026, 3, 20, 0) + minutes(1));
  auto writer = RotatingWriter::open(dir.path(), "velmora-agent", clock);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write("today\n"));
  writer->flush();
  // The rotated name carries the day of the old content, 19 March, not the day on which the
  // rotation happened.
  EXPECT_EQ(read_file(dir / "velmora-agent.20260319.log"), "yesterday\n");
  EXPECT_EQ(read_file(active()), "today\n");
}

TEST_F(RotatingWriterTest, RotatesAtTheDateChangeWhileRunning) {
  clock.set_wall(at(2026, 3, 20, 23));
  auto writer = RotatingWriter::open(dir.path(), "velmora-agent", clock);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write("before midnight\n"));
  // 23:00 plus two hours is 01:00 on 21 March, so the next write is the first of a new day, with
  // the same writer still open.
  clock.advance(hours(2));
  ASSERT_TRUE(writer->write("after midnight\n"));
  writer->flush();
  EXPECT_EQ(read_file(dir / "velmora-agent.20260320.log"), "before midnight\n");
  EXPECT_EQ(read_file(active()), "after midnight\n");
}

TEST_F(RotatingWriterTest, SizeRotationsOnOneDayNumberTheTakenName) {
  clock.set_wall(at(2026, 3, 20));
  // resize_file needs an existing file, so an empty one is made for the first round.
  dir.write("velmora-agent.log", "");
  // Each round rotates one full file. The first takes the plain dated name, the second finds it
  // taken and gets .1, the third gets .2.
  for (int round = 0; round < 3; ++round) {
    // Past 64 MiB without writing 64 MiB: a sparse file, dated today so only its size counts.
    fs::resize_file(active(), 67108864);
    // Resizing stamps the file with the real time, which would look like another day to the manual
    // clock and cause a rotation by date instead.
    set_mtime(active(), clock.wall_now());
    // A new writer each round picks up the enlarged size from the file, as after a restart of the
    // agent.
    auto writer = RotatingWriter::open(dir.path(), "velmora-agent", clock);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("fresh\n"));
    writer->flush();
  }
  // The digits sort before the "l" of "log", so the numbered names come ahead of the plain dated
  // one.
  EXPECT_EQ(
      names_in(dir.path()),
      (std::vector<std::string>{"velmora-agent.20260320.1.log", "velmora-agent.20260320.2.log",
                                "velmora-agent.20260320.log", "velmora-agent.log"}));
  EXPECT_EQ(fs::file_size(dir / "velmora-agent.20260320.2.log"), 67108864u);
  EXPECT_EQ(read_file(active()), "fresh\n");
}

TEST_F(RotatingWriterTest, PurgesDatedLogsOlderThanSevenDaysOnly) {
  // With the clock at 20 March, the 13th is exactly seven days back and stays, while both files of
  // the 12th go. The last three must survive: one has no date, one has seven digits instead of
  // eight, and one belongs to another program. The files are written moments apart, so their age
  // can only come from the name.
  for (const char* name :
       {"velmora-agent.20260313.log", "velmora-agent.20260312.log", "velmora-agent.20260312.1.log",
        "velmora-agent.notes.log", "velmora-agent.2026031.log", "other.20200101.log"}) {
    dir.write(name, "x");
  }
  dir.write("velmora-agent.log", "old day\n");
  // Dating the active log a day back makes the write below rotate it, which adds the 20260319 file
  // to the expected list.
  set_mtime(active(), at(2026, 3, 19));
  clock.set_wall(at(2026, 3, 20));
  auto writer = RotatingWriter::open(dir.path(), "velmora-agent", clock);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write("line\n"));
  writer->flush();
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"other.20200101.log", "velmora-agent.2026031.log",
                                      "velmora-agent.20260313.log", "velmora-agent.20260319.log",
                                      "velmora-agent.log", "velmora-agent.notes.log"}));
}

class InitLoggingTest : public UtcZone {
 protected:
  TempDir dir;
  LogConfig config() const {
    // The defaults put the log in a "log" directory under the given base, which nobody has created
    // yet; init_logging has to make it.
    LogConfig c = LogConfig::defaults(dir / "base");
    return c;
  }
};

TEST_F(InitLoggingTest, WritesEventsAtInfoAndAboveThroughTheGuard) {
  {
    auto guard = init_logging(config());
    ASSERT_TRUE(guard) << guard.error().text();
    // Below the default level, so it must not show up in the line count at the end.
    debug("hidden detail");
    {
      // The span lives only for this inner block. The error after it is therefore expected without
      // the deployment prefix.
      Span span("deployment", {{"deployment_id", "d-7"}});
      info("Bundle downloaded", {{"revision_source", "Bluvo"}});
    }
    error("failed", {{"error", "boom"}});
  }  // the guard flushes
  const std::string text = read_file(dir / "base" / "log" / "velmora-agent.log");
  std::istringstream lines(text);
  std::string first;
  std::string second;
  std::getline(lines, first);
  std::getline(lines, second);
  // The date and time take 10 + 1 + 8 = 19 characters and come from the real clock, so they are
  // skipped and the rest is compared.
  EXPECT_EQ(first.substr(19),
            "  INFO deployment{deployment_id=d-7}: Bundle downloaded "
            "revision_source=Bluvo");
  EXPECT_EQ(second.substr(19), " ERROR failed error=boom");
  EXPECT_EQ(count_lines(text), 2u);
  EXPECT_FALSE(enabled(Level::Info));  // the sink is gone with the guard
}

TEST_F(InitLoggingTest, VerboseWritesDebugLines) {
  LogConfig c = config();
  c.verbose = true;
  c.program_name = "agent-v";
  {
    auto guard = init_logging(c);
    ASSERT_TRUE(guard);
    debug("detail", {{"n", 1}});
    // Verbose lowers the threshold to debug and no further.
    trace("never");
  }
  const std::string text = read_file(c.log_dir / "agent-v.log");
  EXPECT_NE(text.find(" DEBUG detail n=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("never"), std::string::npos);
}

TEST_F(InitLoggingTest, RestrictedLogDirectoryIsOwnerOnly) {
  LogConfig c = config();
  c.restrict_log_dir = true;
  auto guard = init_logging(c);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(testing::is_agent_only(c.log_dir));
}

TEST_F(InitLoggingTest, ASecondSubscriberIsRefused) {
  auto first = init_logging(config());
  ASSERT_TRUE(first);
  LogConfig other = config();
  // A different name means a different file, so the refusal comes from the first guard still being
  // alive, not from a clash over one log.
  other.program_name = "second";
  auto second = init_logging(other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), LoggingError::Kind::AlreadyInstalled);
}

TEST_F(InitLoggingTest, ALogDirectoryThatCannotBeCreatedIsAnError) {
  // A regular file in place of a parent directory makes creation fail even for root, which a
  // permission change would not.
  dir.write("base", "a file where the base directory should be");
  auto guard = init_logging(config());
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().kind(), LoggingError::Kind::Io);
  EXPECT_EQ(guard.error().text(),
            (dir / "base" / "log").string() + ": " + guard.error().cause().message());
}

// Many threads flooding the log never wait for the disk: every line is either written or counted
// as dropped, and the writer keeps going.
TEST_F(InitLoggingTest, AFloodFromManyThreadsIsWrittenOrDropped) {
  // 8 threads times 20000 lines give 160000 events, and the lines in the file plus the dropped
  // count must add up to exactly that.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::uint64_t dropped = 0;
  {
    auto guard = init_logging(config());
    ASSERT_TRUE(guard);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i)
          info("flood", {{"thread", t}, {"i", i}});
      });
    }
    for (auto& th : threads)
      th.join();
    // The threads are joined first, so no new line can arrive. The dropped count has to be read
    // here because the guard is gone after the block.
    guard->flush();
    dropped = guard->dropped();
  }
  const std::string text = read_file(dir / "base" / "log" / "velmora-agent.log");
  EXPECT_EQ(count_lines(text) + dropped, static_cast<std::uint64_t>(kThreads * kPerThread));
  // Without this, a logger that dropped everything would pass the sum above.
  EXPECT_GT(count_lines(text), 0u);
}

}  // namespace
}  // namespace velmora::logging
