#include "daemon/shutdown.h"

#include <gtest/gtest.h>

#include <csignal>

#include "logging/log.h"

namespace velmora::daemon {
namespace {

// The cell is process-wide, so the whole registration story is one test.
TEST(RegisterShutdownHandlers, FirstFlagStaysInChargeAndSignalsOnlySetIt) {
  for (std::uint32_t type : {3U, 4U, 7U, 100U}) {
    EXPECT_FALSE(ctrl_handler(type)) << type;
  }
  // Before registration an event is handled without any flag to set.
  EXPECT_TRUE(ctrl_handler(kCtrlCEvent));

  logging::CaptureLogs logs;
  ShutdownFlag first;
  ShutdownFlag second;
  ASSERT_TRUE(register_shutdown_handlers(first).has_value());
  ASSERT_TRUE(register_shutdown_handlers(second).has_value());
  ASSERT_TRUE(register_shutdown_handlers(second).has_value());
  EXPECT_TRUE(logs.contains("Registered Windows console control handler"));
  int warnings = 0;
  for (const std::string& line : logs.lines()) {
    warnings += line.find("Shutdown flag already registered; ignoring subsequent registration") !=
                std::string::npos;
  }
  EXPECT_EQ(warnings, 2);

  EXPECT_FALSE(ctrl_handler(4));
  EXPECT_FALSE(first.is_set());
  // Delivered twice: handled both times, the process keeps running.
  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_TRUE(first.is_set());
  EXPECT_FALSE(second.is_set());
  for (int signo : {SIGTERM, SIGHUP, SIGQUIT}) {
    EXPECT_EQ(std::raise(signo), 0) << signo;
  }
}

}  // namespace
}  // namespace velmora::daemon
