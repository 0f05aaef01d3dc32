/*
 * Checks the run log of hook scripts and the text and buffer helpers tested with it. write_line
 * strips terminal codes, adds a timestamp and prefix, and puts the same finished line into an
 * in-memory tail and, if the log was opened on a path, into a file. The tail drops old lines by
 * byte count, while the file is rotated by size. Tests that touch files work in their own TempDir,
 * so no log file passes from one test to the next.
 */
#include "lifecycle_event/script_run_log.h"

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "lifecycle_event/bounded_fifo_vec.h"
#include "lifecycle_event/output_text.h"
#include "support/agent_only.h"
#include "support/temp_dir.h"

namespace velmora::lifecycle_event {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempDir;

// The limit counts bytes, not entries, and 2048 itself still fits: 1000 + 1000 + 48 stays whole.
// With 1000 + 1000 + 100 the sum is 2100, so the first entry goes and 1100 bytes remain. An entry
// of 2049 can never fit and takes the older ones with it, yet a later push of 5 is kept.
TEST(BoundedFifoVec, KeepsAtMost2048BytesDroppingTheOldest) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> kept;
  };
  for (const Case& c :
       {Case{{1000, 1000, 48}, {1000, 1000, 48}}, Case{{1000, 1000, 100}, {1000, 100}},
        Case{{10, 2049}, {}}, Case{{10, 2049, 5}, {5}}}) {
    BoundedFifoVec fifo;
    for (std::size_t n : c.sizes) {
      fifo.push(std::string(n, 'x'));
    }
    std::vector<std::size_t> kept;
    for (const std::string& s : fifo.to_vec()) {
      kept.push_back(s.size());
    }
    EXPECT_EQ(kept, c.kept) << c.sizes.size();
    std::size_t total = 0;
    for (std::size_t n : kept)
      total += n;
    EXPECT_EQ(fifo.total_bytes(), total);
    // into_vec consumes the buffer, so the checks through to_vec and total_bytes have to come
    // first.
    EXPECT_EQ(std::move(fifo).into_vec().size(), c.kept.size());
  }
}

TEST(OutputText, StripsEscapeSequencesAndControlCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Title and link sequences go up to their terminator, BEL or ESC backslash, and an unfinished
  // sequence leaves nothing. One literal is split because the hex escape would otherwise swallow
  // the digit 1 after 9b.
  for (const Case& c : {
           Case{"\x1b[31mred\x1b[0m", "red"},
           Case{"a\rb\tc", "abc"},
           Case{"\x1b]0;title\x07text", "text"},
           Case{"\x1b]8;;http://x\x1b\\link", "link"},
           Case{"\x1b(Bplain\x1b=", "plain"},
           Case{"\xc2\x9b"
                "1mC1",
                "C1"},
           Case{"keep\nnewline\x7f", "keep\nnewline"},
           Case{"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
           Case{"\x1b[", ""},
       }) {
    EXPECT_EQ(strip_terminal_escapes(c.in), c.out) << c.in;
  }
}

TEST(OutputText, ReplacesInvalidUtf8) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The cut-off sequence e2 9c becomes one replacement character, but the surrogate ed a0 80
  // becomes three: a0 may not follow ed, so each byte is invalid by itself.
  for (const Case& c : {
           Case{"ok \xc3\xa9", "ok \xc3\xa9"},
           Case{"\xff", "\xef\xbf\xbd"},
           Case{"a\xe2\x9c", "a\xef\xbf\xbd"},
           Case{"\xe2\x9c"
                "b",
                "\xef\xbf\xbd"
                "b"},
           Case{"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
           Case{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
       }) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
  }
}

TEST(ScriptRunLog, WritesTimestampedPrefixedLinesToFileAndTail) {
  TempDir dir;
  const fs::path path = dir / "logs/scripts.log";
  auto log = ScriptRunLog::open(path);
  ASSERT_TRUE(log.has_value());
  log->write_line("", "LifecycleEvent - ApplicationStart");
  log->write_line("[stdout]", "\x1b[32mdone\r");
  const std::string content = read_file(path);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d LifecycleEvent - ApplicationStart\n)"
                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[stdout\]done\n)");
  EXPECT_TRUE(std::regex_match(content, line)) << content;
  const auto entries = log->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0] + entries[1], content);
}

TEST(ScriptRunLog, RestrictedDirectoryIsAgentOnly) {
  TempDir dir;
  const fs::path path = dir / "d/logs/scripts.log";
  auto log = ScriptRunLog::open_with_policy(path, true);
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(log->restrict_permissions());
  EXPECT_TRUE(testing::is_agent_only(path.parent_path()));
}

TEST(ScriptRunLog, OpeningFailsWhenTheDirectoryCannotBeCreated) {
  TempDir dir;
  dir.write("blocker", "a file, not a directory");
  EXPECT_FALSE(ScriptRunLog::open(dir / "blocker/logs/scripts.log").has_value());
}

TEST(ScriptRunLog, InMemoryKeepsTheTailOnly) {
  auto log = ScriptRunLog::in_memory();
  EXPECT_FALSE(log.has_file());
  log.write_line("[stderr]", "oops");
  log.write_line("[stdout]", std::string(3000, 'x'));
  EXPECT_TRUE(log.entries().empty()) << "a line above 2048 bytes empties the tail";
  log.write_line("[stdout]", "last");
  const auto entries = std::move(log).into_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ends_with(" [stdout]last\n"));
}

TEST(ScriptRunLog, RotatesAt64MiBShiftingOlderFilesAndDroppingTheSeventh) {
  TempDir dir;
  const fs::path path = dir / "logs/scripts.log";
  fs::create_directories(path.parent_path());
  for (int n = 1; n <= 7; ++n) {
    dir.write("logs/scripts.log." + std::to_string(n), "old " + std::to_string(n));
  }
  dir.write("logs/scripts.log", "current");
  auto log = ScriptRunLog::open(path);
  ASSERT_TRUE(log.has_value());
  log->write_line("", "below the limit");
  EXPECT_FALSE(fs::exists(dir / "logs/scripts.log.8"));
  EXPECT_EQ(read_file(dir / "logs/scripts.log.1"), "old 1");

  // The file grows behind the open log's back, so the next write_line must go by the size on disk,
  // not by what it wrote itself. Reaching the limit exactly is enough to rotate.
  fs::resize_file(path, kScriptLogRotateBytes);
  log->write_line("", "after rotation");
  EXPECT_TRUE(read_file(path).ends_with(" after rotation\n"));
  EXPECT_EQ(fs::file_size(path), read_file(path).size());
  EXPECT_EQ(fs::file_size(dir / "logs/scripts.log.1"), kScriptLogRotateBytes);
  // Each content names its starting number, which makes the shift visible: "old 1" is now in .2,
  // "old 6" in .7, and "old 7" is gone.
  for (int n = 2; n <= 7; ++n) {
    EXPECT_EQ(read_file(dir / ("logs/scripts.log." + std::to_string(n))),
              "old " + std::to_string(n - 1));
  }
  EXPECT_FALSE(fs::exists(dir / "logs/scripts.log.8"));
  log->write_line("", "appended");
  EXPECT_TRUE(read_file(path).ends_with(" appended\n"));
}

TEST(ScriptRunLog, RotatedPathNames) {
  EXPECT_EQ(rotated_path("/a/logs/scripts.log", 3), fs::path("/a/logs/scripts.log.3"));
  // A path ending in a slash has no file name, so scripts.log is filled in.
  EXPECT_EQ(rotated_path("/a/logs/", 1), fs::path("/a/logs/scripts.log.1"));
}

}  // namespace
}  // namespace velmora::lifecycle_event
