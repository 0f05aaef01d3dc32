// Calendar views on Windows agree with the Windows clock and time-zone rules.
#include <windows.h>

#include <gtest/gtest.h>

#include "system/local_time.h"

namespace velmora::system {
namespace {

TEST(LocalTimeWin32, UtcAndLocalViewsMatchTheWindowsConversion) {
  // 2026-03-29 01:30:00 UTC: close to a daylight-saving change in many zones.
  const auto t = std::chrono::system_clock::from_time_t(1774747800);
  const std::tm utc = to_utc_tm(t);
  EXPECT_EQ(utc.tm_year, 126);
  EXPECT_EQ(utc.tm_mon, 2);
  EXPECT_EQ(utc.tm_mday, 29);
  EXPECT_EQ(utc.tm_hour, 1);
  EXPECT_EQ(utc.tm_min, 30);

  SYSTEMTIME utc_st{};
  utc_st.wYear = 2026;
  utc_st.wMonth = 3;
  utc_st.wDay = 29;
  utc_st.wHour = 1;
  utc_st.wMinute = 30;
  SYSTEMTIME local_st{};
  ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc_st, &local_st));
  const std::tm local = to_local_tm(t);
  EXPECT_EQ(local.tm_year + 1900, local_st.wYear);
  EXPECT_EQ(local.tm_mon + 1, local_st.wMonth);
  EXPECT_EQ(local.tm_mday, local_st.wDay);
  EXPECT_EQ(local.tm_hour, local_st.wHour);
  EXPECT_EQ(local.tm_min, local_st.wMinute);
}

}  // namespace
}  // namespace velmora::system
