// Copying an installed file on Windows: an existing file is replaced (an OVERWRITE install).
#include "installer/commands/file_copy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(FileCopyWin32, AnExistingFileIsReplaced) {
  TempDir dir;
  const fs::path source = dir.write("src/app.txt", "new");
  // Longer than the new content, so bytes left over from the old file would show in the
  // comparison.
  const fs::path destination = dir.write("dst/app.txt", "old content");
  // The copier takes the destination as an open directory plus a bare file name, not as a whole
  // path.
  auto to = system::DirHandle::open_trusted(destination.parent_path());
  ASSERT_TRUE(to) << to.error().message();
  FileCopier copier;
  const auto copied = copier.copy(source, *to, destination.filename(), false);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->outcome, FileCopier::Outcome::Copied);
  EXPECT_EQ(read_file(destination), "new");
  // The directory held one entry before the copy and must still hold exactly one: app.txt itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dst"), fs::directory_iterator()), 1)
      << "no temporary file left beside it";
}

}  // namespace
}  // namespace velmora::installer
