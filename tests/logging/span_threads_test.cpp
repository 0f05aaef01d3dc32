#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"

namespace velmora::logging {
namespace {

// Command threads come and go, each having carried spans. Many short-lived threads open spans
// whose values are too long to live inside the strings, hand them on and end: every thread must
// end cleanly and leave nothing behind for the next one.
TEST(SpanThreads, ShortLivedThreadsWithSpansEndCleanly) {
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([] {
        const Span span("deployment", {{"deployment_id", std::string(64, 'd')}});
        const SpanStack carried = current_spans();
        std::thread([carried] {
          const SpanScope scope(carried);
          EXPECT_EQ(current_spans().size(), 1u);
        }).join();
        EXPECT_EQ(current_spans().size(), 1u);
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  EXPECT_TRUE(current_spans().empty());
}

TEST(SpanThreads, ScopesRestoreTheThreadsOwnSpans) {
  const Span outer("outer", {{"a", "1"}});
  {
    const SpanScope scope({SpanRecord{"carried", {}}});
    ASSERT_EQ(current_spans().size(), 1u);
    EXPECT_EQ(current_spans()[0].name, "carried");
    {
      const SpanScope empty({});
      EXPECT_TRUE(current_spans().empty());
    }
    EXPECT_EQ(current_spans()[0].name, "carried");
  }
  ASSERT_EQ(current_spans().size(), 1u);
  EXPECT_EQ(current_spans()[0].name, "outer");
}

}  // namespace
}  // namespace velmora::logging
