// The Windows environment through SystemEnvOps: wide values come back as UTF-8, values that are
// not Unicode count as unset, and an empty value is still a value.
#include <windows.h>

#include <gtest/gtest.h>

#include "system/env_ops.h"

namespace velmora::system {
namespace {

TEST(SystemEnvOpsWin32, ReadsWideValuesAsUtf8AndRefusesUnpairedSurrogates) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_TEST_ENV_OK", L"v\u00e4rde \u65e5\u672c"));
  const std::wstring bad{L'a', static_cast<wchar_t>(0xD800), L'b'};
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_TEST_ENV_BAD", bad.c_str()));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_TEST_ENV_EMPTY", L""));
  ::SetEnvironmentVariableW(L"VELMORA_TEST_ENV_UNSET", nullptr);
  const std::wstring long_value(5000, L'x');
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_TEST_ENV_LONG", long_value.c_str()));

  const SystemEnvOps env;
  EXPECT_EQ(env.get("VELMORA_TEST_ENV_OK"), "v\xc3\xa4rde \xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(env.get("VELMORA_TEST_ENV_BAD"), std::nullopt);
  EXPECT_EQ(env.get("VELMORA_TEST_ENV_EMPTY"), "");
  EXPECT_EQ(env.get("VELMORA_TEST_ENV_UNSET"), std::nullopt);
  EXPECT_EQ(env.get("VELMORA_TEST_ENV_LONG"), std::string(5000, 'x'));
  // Names are looked up the Windows way: without regard to case.
  EXPECT_EQ(env.get("velmora_test_env_ok"), env.get("VELMORA_TEST_ENV_OK"));
}

}  // namespace
}  // namespace velmora::system
