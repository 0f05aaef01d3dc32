// The POSIX environment holds bytes: values that are not UTF-8 must read as unset. The Windows
// environment holds UTF-16 and has its own test.
#include <cstdlib>

#include <gtest/gtest.h>

#include "system/env_ops.h"

namespace velmora::system {
namespace {

TEST(SystemEnvOps, GivesSetValidValuesOnly) {
  ::setenv("VELMORA_TEST_ENV_OK", "värde", 1);
  ::setenv("VELMORA_TEST_ENV_BAD", "\xff\xfe", 1);
  ::unsetenv("VELMORA_TEST_ENV_UNSET");
  const SystemEnvOps env;
  EXPECT_EQ(env.get("VELMORA_TEST_ENV_OK"), "värde");
  EXPECT_EQ(env.get("VELMORA_TEST_ENV_BAD"), std::nullopt);
  EXPECT_EQ(env.get("VELMORA_TEST_ENV_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace velmora::system
