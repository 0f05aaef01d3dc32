/*
 * Checks that write_public_file replaces whatever sits at the target path instead of writing
 * through it, and that the result is readable by everyone.
 */
#include "daemon/public_file.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempDir;

TEST(PublicFile, ReplacesTheFileReadableByAllWithoutFollowingWhatOthersPlanted) {
  TempDir dir;
  const fs::path target = dir / "velmora.prom";
  const fs::path victim = dir.write("victim", "keep");
  // What another user of a shared collector directory could leave: links at the temporary
  // name and at the target.
  fs::create_symlink(victim, dir / (".velmora.prom.tmp." + std::to_string(::getpid())));
  fs::create_symlink(victim, target);
  ASSERT_TRUE(write_public_file(target, "velmora_agent_up 1\n"));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "velmora_agent_up 1\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
  // The second write meets a regular file instead of a link and must replace it just the same.
  ASSERT_TRUE(write_public_file(target, "velmora_agent_up 0\n"));
  EXPECT_EQ(read_file(target), "velmora_agent_up 0\n");
  // The two entries are victim and velmora.prom, so neither the planted temporary link nor a
  // temporary file of the writer remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace velmora::daemon
