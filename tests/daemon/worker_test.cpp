#include "daemon/worker.h"

#include <gtest/gtest.h>

#include <string>

#include "config/agent_config.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace velmora::daemon {
namespace {

TEST(DefaultHookMapping, EveryLifecycleEventRunsItself) {
  const auto mapping = default_hook_mapping();
  EXPECT_EQ(mapping.size(), 9U);
  for (const auto& [name, events] : mapping) {
    EXPECT_EQ(events, std::vector<std::string>{name});
  }
  for (const char* own : {"DownloadBundle", "Install", "UpdateDeploymentAgent"}) {
    EXPECT_FALSE(mapping.contains(own)) << own;
  }
}

class WorkerStartTest : public ::testing::Test {
 protected:
  config::AgentConfig make_config(std::string_view onprem) {
    config::AgentConfig config = config::AgentConfig::defaults();
    config.on_premises_config_file = tmp_.write("conf.onpremises.yml", onprem);
    config.root_dir = tmp_.path();
    config.deploy_control_endpoint = "http://127.0.0.1:9";
    return config;
  }

  velmora::testing::TempDir tmp_;
};

TEST_F(WorkerStartTest, StartUpFailuresStopBeforeAnyPoll) {
  struct Case {
    std::string onprem;
    std::string message;
  };
  for (const Case& c : {
           Case{"region: [unclosed", "Worker failed to resolve credentials: "},
           Case{"region: us-east-1\niam_user_qrn: qrn:ulvax:iam::1:user/u\n"
                "ulvax_access_key_id: AK\nulvax_secret_access_key: SK\n",
                "SSL validation failed for endpoint http://127.0.0.1:9: "},
       }) {
    logging::CaptureLogs logs;
    run(ShutdownFlag(), make_config(c.onprem));
    EXPECT_TRUE(logs.contains(c.message)) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.contains("entering polling loop"));
    EXPECT_FALSE(logs.contains("shutting down"));
  }
}

}  // namespace
}  // namespace velmora::daemon
