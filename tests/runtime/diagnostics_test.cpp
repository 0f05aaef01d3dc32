/*
 * Compares the diagnostics documents as whole strings, so a change in member order, spacing or
 * error code makes a test fail.
 */
#include "runtime/diagnostics.h"

#include <gtest/gtest.h>

namespace velmora::runtime::diagnostics {
namespace {

TEST(Diagnostics, DocumentsAreCompactWithSortedMembers) {
  EXPECT_EQ(success(""), R"({"error_code":0,"log":"","message":"Succeeded","script_name":""})");
  EXPECT_EQ(
      success("BundleSource=archive-reuse"),
      R"({"error_code":0,"log":"","message":"Succeeded: BundleSource=archive-reuse","script_name":""})");
  // The message is passed on unchanged, including its final line break; only JSON escaping is
  // applied.
  EXPECT_EQ(from_error("Bundle \"x\" missing\n"),
            R"({"error_code":5,"log":"","message":"Bundle \"x\" missing\n","script_name":""})");
  // Besides its own code, this document gets a "Failed: " prefix, which from_error does not add.
  EXPECT_EQ(
      from_failure_after_restart("Failing in-progress lifecycle event after an agent restart."),
      R"({"error_code":7,"log":"","message":"Failed: Failing in-progress lifecycle event after an agent restart.","script_name":""})");
  EXPECT_EQ(acknowledgement(false), R"({"IsCommandNoop":false})");
  EXPECT_EQ(acknowledgement(true), R"({"IsCommandNoop":true})");
}

TEST(Diagnostics, ScriptErrorKeepsItsOwnCodeAndLog) {
  lifecycle_event::ScriptError error(lifecycle_event::ErrorCode::ScriptFailed, "scripts/start.sh",
                                     {"[stdout]hello\n", "[stderr]boom\n"},
                                     "Script at specified location: scripts/start.sh failed");
  // The log entries are joined without a separator, as each brings its own line break. Code 4 is
  // the one carried by ErrorCode::ScriptFailed.
  EXPECT_EQ(
      from_script_error(error),
      R"({"error_code":4,"log":"[stdout]hello\n[stderr]boom\n","message":"Script at specified location: scripts/start.sh failed","script_name":"scripts/start.sh"})");
}

}  // namespace
}  // namespace velmora::runtime::diagnostics
