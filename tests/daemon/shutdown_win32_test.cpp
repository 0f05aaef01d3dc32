#include "daemon/shutdown.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "logging/log.h"

namespace velmora::daemon {
namespace {

bool becomes_set(const ShutdownFlag& flag) {
  // The console runs its handlers on a thread of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flag.is_set() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.is_set();
}

// The cell is process-wide, so the whole registration story is one test.
TEST(RegisterShutdownHandlersWin32, TheInstalledRoutineSetsTheFirstFlagOnly) {
  logging::CaptureLogs logs;
  ShutdownFlag first;
  ShutdownFlag second;
  ASSERT_TRUE(register_shutdown_handlers(first).has_value());
  ASSERT_TRUE(register_shutdown_handlers(second).has_value());
  EXPECT_TRUE(logs.contains("Registered Windows console control handler"));
  EXPECT_TRUE(logs.contains("Shutdown flag already registered; ignoring subsequent registration"));

  // Ctrl+Break to our own process group: the routine must take it, or the default handler would
  // end this process.
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    GTEST_SKIP() << "no console to deliver control events (error " << ::GetLastError() << ")";
  }
  EXPECT_TRUE(becomes_set(first));
  EXPECT_FALSE(second.is_set());
}

}  // namespace
}  // namespace velmora::daemon
