/*
 * Checks where home_dir looks: a set HOME wins, and an unset or empty one gives way to the
 * password entry of the effective user. The fixture saves HOME before each test and restores it
 * afterwards, as the environment is shared by the process.
 */
#include "system/home_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::system {
namespace {

class HomeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) {
      saved_ = home;
    }
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Stays empty if HOME was unset, so that TearDown unsets it again rather than leaving it empty.
  std::optional<std::string> saved_;
};

TEST_F(HomeDir, HomeWinsThenThePasswordDatabase) {
  ::setenv("HOME", "/srv/agent-home", 1);
  EXPECT_EQ(home_dir(), std::filesystem::path("/srv/agent-home"));

  // Under a service manager HOME is unset (or empty); "~" must still mean the agent user's home.
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", value, 1);
    }
    EXPECT_EQ(home_dir(), std::filesystem::path(entry->pw_dir));
  }
}

}  // namespace
}  // namespace velmora::system
