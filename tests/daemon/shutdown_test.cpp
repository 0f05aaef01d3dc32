/*
 * Checks that a copied flag and one rebuilt from the shared cell both see a set made, even twice,
 * through the original.
 */
#include "daemon/shutdown.h"

#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

TEST(ShutdownFlag, CopiesShareOneValueThatStaysSet) {
  ShutdownFlag flag;
  ShutdownFlag copy = flag;
  ShutdownFlag shared = ShutdownFlag::from_arc(flag.shared());
  EXPECT_FALSE(copy.is_set());
  flag.set();
  flag.set();
  EXPECT_TRUE(copy.is_set());
  EXPECT_TRUE(shared.is_set());
}

}  // namespace
}  // namespace velmora::daemon
