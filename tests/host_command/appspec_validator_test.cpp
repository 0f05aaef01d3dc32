/*
 * Checks validate_hooks in both directions: the events an AppSpec declares against those the
 * deployment can run, and the deployment's events against the hooks of the AppSpec. Each test
 * builds its AppSpec from a fragment through with_hooks and passes the same two name lists. The
 * refusal tests compare the whole message, so the names reported and their order are part of what
 * is fixed here.
 */
#include "host_command/commands/appspec_validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::host_command {
namespace {

using application_specification::AppSpec;

const std::vector<std::string> kHookNames = {"ApplicationStop", "BeforeInstall", "AfterInstall",
                                             "ApplicationStart", "ValidateService"};
// Holds all of kHookNames and six more, such as Install, which a deployment may list although the
// AppSpec has no script for it.
const std::vector<std::string> kDefaults = {
    "BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop",
    "DownloadBundle",     "Install",           "BeforeInstall",
    "AfterInstall",       "ApplicationStart",  "BeforeAllowTraffic",
    "AfterAllowTraffic",  "ValidateService"};

// The fragment is placed directly under the hooks key, so its lines must bring their own
// indentation.
AppSpec with_hooks(std::string_view hooks) {
  auto spec =
      AppSpec::parse(std::string("version: 0.0\nos: windows\nhooks:\n") + std::string(hooks));
  EXPECT_TRUE(spec) << spec.error().text();
  return *spec;
}

// Custom is in neither name list, yet it passes: without a list of possible events there is
// nothing to hold it against.
TEST(ValidateHooks, PassesWithoutAListOfPossibleEvents) {
  EXPECT_TRUE(validate_hooks(with_hooks("  Custom:\n    - location: a\n"), "appspec.yml",
                             std::nullopt, kHookNames, kDefaults));
}

// Custom has a script but is not a possible event. Empty is not possible either, but with no
// scripts it stays out of the message.
TEST(ValidateHooks, RefusesAppSpecEventsTheDeploymentCannotRun) {
  auto result = validate_hooks(
      with_hooks("  BeforeInstall:\n    - location: a\n  Custom:\n    - location: b\n"
                 "  Empty: []\n"),
      "appspec.yml", std::vector<std::string>{"BeforeInstall", "Install"}, kHookNames, kDefaults);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "appspec.yml) file contains unknown lifecycle events: Custom");
}

// Install passes as a default and Mine has a script, which leaves Other and Third, joined in the
// order given.
TEST(ValidateHooks, RefusesCustomPossibleEventsWithoutScripts) {
  auto result = validate_hooks(with_hooks("  Mine:\n    - location: a\n"), "custom.yml",
                               std::vector<std::string>{"Install", "Other", "Mine", "Third"},
                               kHookNames, kDefaults);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "You specified a lifecycle event which is not a default one and doesn't exist in your "
            "custom.yml file: Other,Third");
}

// AfterInstall passes although the possible events leave it out, because it is one of the standard
// names, unlike Custom above.
TEST(ValidateHooks, AcceptsMatchingEvents) {
  EXPECT_TRUE(validate_hooks(with_hooks("  Mine:\n    - location: a\n  AfterInstall:\n"
                                        "    - location: b\n"),
                             "appspec.yml", std::vector<std::string>{"Install", "Mine"}, kHookNames,
                             kDefaults));
}

}  // namespace
}  // namespace velmora::host_command
