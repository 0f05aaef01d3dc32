/*
 * Checks the version text and the file it is written to, lookups in MapEnvOps's own table, and the
 * UTF-8 check.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "system/env_ops.h"
#include "system/version_file.h"

namespace velmora::system {
namespace {

TEST(VersionFile, HoldsExactlyThePrefixAndTheVersion) {
  EXPECT_EQ(version_file_contents("2.1.0-9745926189"), "agent_version: 2.1.0-9745926189");
  // The prefix "agent_version: " has 15 characters and the version 16, with no newline after them.
  EXPECT_EQ(version_file_contents(kAgentVersion).size(), 31u);

  testing::TempDir dir;
  ASSERT_TRUE(version_file::write(dir / "base"));
  EXPECT_EQ(testing::read_file(dir / "base" / ".version"), "agent_version: 2.1.0-9745926189");
}

TEST(MapEnvOps, AnswersFromItsOwnTable) {
  MapEnvOps env;
  env.set("A", "1");
  env.set("B", "");
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("B"), "");
  EXPECT_EQ(env.get("PATH"), std::nullopt);
}

TEST(IsValidUtf8, RejectsMalformedSequences) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The refused cases are a cut-off sequence, an overlong "/", a surrogate, a value above U+10FFFF
  // and a stray continuation byte.
  for (const Case& c : {Case{"plain", true}, Case{"\xc3\xa4", true}, Case{"\xf0\x9f\x98\x80", true},
                        Case{"\xc3", false}, Case{"\xc0\xaf", false}, Case{"\xed\xa0\x80", false},
                        Case{"\xf4\x90\x80\x80", false}, Case{"\x80", false}}) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace velmora::system
