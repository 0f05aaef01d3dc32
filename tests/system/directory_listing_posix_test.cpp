/*
 * Builds a small real tree with a file, a directory, links and a FIFO, lists it through a link to
 * it, and compares the names and kinds that list_directory gives. Two failing calls then pin the
 * error codes for a missing path and for a file.
 */
#include "system/directory_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using Kind = ListedEntry::Kind;
using testing::TempDir;

// Takes the entries by value so that the names can be moved out. Sorting makes the comparison
// independent of the order in which the file system lists them.
std::vector<std::pair<std::string, Kind>> sorted(std::vector<ListedEntry> entries) {
  std::vector<std::pair<std::string, Kind>> named;
  for (ListedEntry& entry : entries) {
    named.emplace_back(std::move(entry.name), entry.kind);
  }
  std::ranges::sort(named);
  return named;
}

// Only a link that ends at a directory leads to one; everything else is copied as an entry.
TEST(ListDirectory, TellsDirectoriesAndLinksToThemFromEverythingElse) {
  TempDir dir;
  const fs::path top = dir / "top";
  dir.write("top/file", "x");
  fs::create_directories(top / "sub");
  fs::create_directory_symlink("sub", top / "to-sub");
  fs::create_symlink("file", top / "to-file");
  fs::create_symlink("missing", top / "dangling");
  ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);
  // The listed path is itself a link, so a link at the top must be followed even though links
  // inside are reported as links.
  fs::create_directory_symlink(top, dir / "via-link");

  auto listed = list_directory(dir / "via-link");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(sorted(std::move(*listed)),
              ::testing::ElementsAre(
                  std::pair{"dangling", Kind::Other}, std::pair{"file", Kind::Other},
                  std::pair{"pipe", Kind::Other}, std::pair{"sub", Kind::Directory},
                  std::pair{"to-file", Kind::Other}, std::pair{"to-sub", Kind::LinkToDirectory}));

  EXPECT_EQ(list_directory(dir / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(list_directory(top / "file").error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace velmora::system
