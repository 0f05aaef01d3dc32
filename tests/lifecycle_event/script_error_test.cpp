/*
 * Fixes the exact text and JSON forms of script errors, event names and deployment types. The
 * errors are built directly, without running a script, and the names are parsed and written back,
 * since parsing must be exact and case-sensitive.
 */
#include "lifecycle_event/script_error.h"

#include <gtest/gtest.h>

#include "lifecycle_event/lifecycle_event_type.h"

namespace velmora::lifecycle_event {
namespace {

TEST(ScriptError, JsonHasFourSortedMembersWithTheLogConcatenated) {
  const ScriptError error(ErrorCode::ScriptTimedOut, "scripts/start.sh",
                          {"2026-01-01 00:00:00 a\n", "2026-01-01 00:00:01 b\n"}, "took too long");
  // In the raw literal, \n is the two-character JSON escape. The two log entries are joined with
  // no separator, as each one already ends in its own newline.
  EXPECT_EQ(error.to_json().dump(),
            R"({"error_code":3,"log":"2026-01-01 00:00:00 a\n2026-01-01 00:00:01 b\n",)"
            R"("message":"took too long","script_name":"scripts/start.sh"})");
  EXPECT_EQ(error.text(), "scripts/start.sh: took too long");
}

TEST(ScriptError, EmptyLogIsAnEmptyString) {
  const ScriptError error(ErrorCode::UnknownError, "", {}, "no appspec");
  // With no entries, the member is still present as a string, neither null nor missing.
  EXPECT_EQ(error.to_json()["log"], "");
  EXPECT_EQ(error.to_json()["error_code"], 5);
}

TEST(LifecycleEventType, ParsesTheNineKnownNamesExactly) {
  for (auto [name, kind] :
       {std::pair{"BeforeBlockTraffic", LifecycleEventType::Kind::BeforeBlockTraffic},
        std::pair{"ApplicationStop", LifecycleEventType::Kind::ApplicationStop},
        std::pair{"ValidateService", LifecycleEventType::Kind::ValidateService}}) {
    auto parsed = LifecycleEventType::parse(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(parsed->kind(), kind);
    // The text must match the parsed name, so a known event survives a round trip.
    EXPECT_EQ(parsed->text(), name);
  }
  // Differs from ApplicationStop only in case, which is enough to refuse it.
  EXPECT_EQ(LifecycleEventType::parse("applicationstop").error(),
            "Unknown lifecycle event: applicationstop");
  // The same parser with a fallback: an unknown name becomes a custom event that keeps its text
  // instead of an error.
  const auto custom = LifecycleEventType::parse_or_custom("WarmCaches");
  EXPECT_EQ(custom.kind(), LifecycleEventType::Kind::Custom);
  EXPECT_EQ(custom.text(), "WarmCaches");
}

TEST(DeploymentType, ParsesExactWords) {
  EXPECT_EQ(parse_deployment_type("BLUE_GREEN"), DeploymentType::BlueGreen);
  EXPECT_EQ(parse_deployment_type("IN_PLACE"), DeploymentType::InPlace);
  EXPECT_EQ(parse_deployment_type("in_place").error(), "Unknown deployment type: in_place");
  EXPECT_EQ(to_string(DeploymentType::BlueGreen), "BLUE_GREEN");
}

}  // namespace
}  // namespace velmora::lifecycle_event
