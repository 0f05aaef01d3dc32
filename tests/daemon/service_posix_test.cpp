/*
 * Checks how the agent is installed, controlled and removed as a systemd unit, and how it talks to
 * the service manager. A shell script takes the place of systemctl: it logs each call and answers
 * state queries from a list, so tests can compare the exact order of calls. The code under test
 * reaches it through SystemdSettings, and a manual clock makes the waits in uninstall instant. The
 * notify tests bind a real datagram socket and pass its path in NOTIFY_SOCKET, which is unset
 * again because the environment is shared by the whole process.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/agent_config.h"
#include "daemon/service.h"
#include "daemon/service_systemd.h"
#include "support/temp_dir.h"

namespace velmora::daemon::windows_service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// A stand-in for systemctl: records each call's arguments, one line per call; "show" answers
// the next line of `states` (the last one repeats); `fail_on` makes that subcommand fail.
class StubSystemctl {
 public:
  explicit StubSystemctl(const TempDir& dir, std::vector<std::string> states = {"inactive"},
                         std::string fail_on = "")
      : calls_(dir / "calls.log"), states_(dir / "states") {
    fs::create_directory(dir / "units");
    settings.unit_dir = dir / "units";
    settings.systemctl = (dir / "systemctl").string();
    std::ofstream out(states_);
    for (const std::string& s : states)
      out << s << '\n';
    // The call is logged before the failure check, so a refused subcommand still appears in
    // calls(). A show prints the first state and then deletes it unless it is the only one left:
    // with active and inactive, the first query gives active and later ones inactive.
    dir.write("systemctl", fmt::format(R"sh(#!/bin/sh
echo "$*" >> '{0}'
if [ "$1" = '{2}' ]; then echo "Failed to $1 unit: Access denied" >&2; exit 1; fi
if [ "$1" = show ]; then
  head -n 1 '{1}'
  if [ "$(wc -l < '{1}')" -gt 1 ]; then sed -i 1d '{1}'; fi
fi
exit 0
)sh",
                                       calls_.string(), states_.string(), fail_on));
    fs::permissions(dir / "systemctl", fs::perms(0755));
  }

  // Before the first call there is no log file; the stream then fails to open and the result is
  // empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

  SystemdSettings settings;

 private:
  fs::path calls_;
  fs::path states_;
};

const fs::path kInstalledExe = "/opt/Tandrel/Velmora/bin/velmora-agent";

TEST(UnitFile, StartsTheQuotedExecutableAsANotifyServiceRestartedAfterACrash) {
  // The space in the path needs the quotes, and the percent sign is doubled because systemd
  // expands specifiers in ExecStart. The stop timeout is 7200 + 300 = 7500 s.
  EXPECT_EQ(unit_file_contents("/opt/Tandrel/Velmora/my dir/50%/agent", 7200),
            "[Unit]\n"
            "Description=Velmora Host Agent Service\n"
            "Documentation=man:velmora-agent(8)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/Tandrel/Velmora/my dir/50%%/agent\" run-as-service\n"
            "KillMode=process\n"
            "TimeoutStopSec=7500\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitFile, StopTimeoutIsTheConfiguredWaitPlusTheMargin) {
  struct Case {
    std::uint64_t wait;
    std::string line;
  };
  // The last case guards against wrap-around: UINT64_MAX - 1 plus 300 would come out as 298, so
  // the sum is held at UINT64_MAX.
  for (const Case& c : {Case{0, "TimeoutStopSec=300\n"}, Case{60, "TimeoutStopSec=360\n"},
                        Case{UINT64_MAX - 1, fmt::format("TimeoutStopSec={}\n", UINT64_MAX)}}) {
    EXPECT_NE(unit_file_contents(kInstalledExe, c.wait).find(c.line), std::string::npos) << c.wait;
  }
}

TEST(UnitFile, ExtensionsCoverTheRemainingWaitAndTheMargin) {
  // 25 s left plus the 300 s margin is 325 s, sent as microseconds.
  EXPECT_EQ(extend_timeout_message(std::chrono::seconds(25)), "EXTEND_TIMEOUT_USEC=325000000");
}

TEST(Install, WritesTheUnitThenReloadsAndEnables) {
  TempDir dir;
  StubSystemctl systemctl(dir);
  ASSERT_TRUE(install_executable(kInstalledExe, 60, systemctl.settings));
  EXPECT_EQ(read_file(unit_path(systemctl.settings)), unit_file_contents(kInstalledExe, 60));
  // The order counts: daemon-reload makes systemd read the new unit file, then enable sets it up
  // for the next boot. No start is issued.
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::string>{"daemon-reload", "enable velmoraagent.service"}));
}

TEST(Install, RefusesExecutablesOutsideTheInstallDirectory) {
  TempDir dir;
  StubSystemctl systemctl(dir);
  // VelmoraX shares the leading text but is another directory, and the lower-case path differs on
  // a case-sensitive file system, so neither a plain text prefix nor a case-blind comparison would
  // do.
  for (const char* exe : {"/tmp/velmora-agent", "/opt/Tandrel/VelmoraX/velmora-agent",
                          "/opt/tandrel/velmora/velmora-agent"}) {
    auto result = install_executable(exe, 60, systemctl.settings);
    ASSERT_FALSE(result) << exe;
    EXPECT_EQ(result.error().text(),
              fmt::format("Refusing to register service binary from a potentially writable "
                          "location: {}. Install under /opt/Tandrel/Velmora/ first.",
                          exe));
  }
  // The path is judged before anything is written or run, so a refusal leaves neither a unit file
  // nor a systemctl call.
  EXPECT_FALSE(fs::exists(unit_path(systemctl.settings)));
  EXPECT_TRUE(systemctl.calls().empty());
}

TEST(Install, RefusesANonUnicodePath) {
  TempDir dir;
  StubSystemctl systemctl(dir);
  // A lone 0xff byte is not valid UTF-8. The path lies inside the install directory, so it is the
  // encoding that gets it refused.
  auto result = install_executable("/opt/Tandrel/Velmora/\xff", 60, systemctl.settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Service binary path contains non-Unicode characters: /opt/Tandrel/Velmora/\xff");
}

TEST(Install, AnExistingServiceIsLeftAlone) {
  TempDir dir;
  StubSystemctl systemctl(dir);
  // The file alone marks the service as existing: it must keep its content, and systemctl is not
  // even asked.
  dir.write("units/velmoraagent.service", "theirs");
  auto result = install_executable(kInstalledExe, 60, systemctl.settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "The specified service already exists.");
  EXPECT_EQ(read_file(unit_path(systemctl.settings)), "theirs");
  EXPECT_TRUE(systemctl.calls().empty());
}

TEST(Install, ASystemctlFailureCarriesItsText) {
  TempDir dir;
  StubSystemctl systemctl(dir, {"inactive"}, "enable");
  auto result = install_executable(kInstalledExe, 60, systemctl.settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Failed to enable unit: Access denied");
}

TEST(Install, TakesItsSettingsFromTheEnvironment) {
  ::setenv("VELMORA_SYSTEMD_UNIT_DIR", "/srv/units", 1);
  ::setenv("VELMORA_SYSTEMCTL", "/srv/bin/systemctl", 1);
  const SystemdSettings s = systemd_settings();
  ::unsetenv("VELMORA_SYSTEMD_UNIT_DIR");
  ::unsetenv("VELMORA_SYSTEMCTL");
  EXPECT_EQ(s.unit_dir, fs::path("/srv/units"));
  EXPECT_EQ(s.systemctl, "/srv/bin/systemctl");
  // The variables are read at each call, so the defaults return as soon as they are unset.
  const SystemdSettings defaults = systemd_settings();
  EXPECT_EQ(defaults.unit_dir, fs::path("/etc/systemd/system"));
  EXPECT_EQ(defaults.systemctl, "systemctl");
}

TEST(Control, DrivesTheInstalledUnitThroughSystemctl) {
  constexpr const char* kShowLoad = "show --property=LoadState --value velmoraagent.service";
  struct Case {
    ServiceControl what;
    std::string call;
    std::string done;
  };
  for (const Case& c :
       {Case{ServiceControl::Start, "start velmoraagent.service", "started"},
        Case{ServiceControl::Stop, "stop velmoraagent.service", "stopped"},
        Case{ServiceControl::Restart, "restart velmoraagent.service", "restarted"}}) {
    // Each case gets a fresh directory, since the stub appends to its log and earlier calls would
    // show up again.
    TempDir dir;
    StubSystemctl systemctl(dir, {"loaded"});
    EXPECT_EQ(control_with(systemctl.settings, c.what), "Service 'velmoraagent' " + c.done);
    EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{kShowLoad, c.call}));
  }
}

TEST(Control, WithoutAnInstalledUnitNothingIsAskedOfSystemd) {
  TempDir dir;
  // The stub prints not-found and still exits with 0, so the code has to go by the printed word.
  // The single call counted below is that query.
  StubSystemctl systemctl(dir, {"not-found"});
  const auto started = control_with(systemctl.settings, ServiceControl::Start);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "The service 'velmoraagent' is not installed; run `velmora-agent install-service` "
            "first");
  EXPECT_EQ(systemctl.calls().size(), 1u);
}

TEST(Control, ASystemctlFailureCarriesItsText) {
  TempDir dir;
  StubSystemctl systemctl(dir, {"loaded"}, "restart");
  const auto restarted = control_with(systemctl.settings, ServiceControl::Restart);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().text(), "Failed to restart unit: Access denied");
}

class UninstallTest : public ::testing::Test {
 protected:
  // The units directory is made by the StubSystemctl constructor, so the tests build the stub
  // first.
  void install_unit() { dir.write("units/velmoraagent.service", "unit"); }
  TempDir dir;
  system::ManualClock clock;
  static constexpr const char* kShow = "show --property=ActiveState --value velmoraagent.service";
};

TEST_F(UninstallTest, AStoppedServiceIsRemovedWithoutAStop) {
  StubSystemctl systemctl(dir, {"inactive"});
  install_unit();
  ASSERT_TRUE(uninstall_with(systemctl.settings, clock));
  EXPECT_FALSE(fs::exists(unit_path(systemctl.settings)));
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::string>{kShow, "disable velmoraagent.service", "daemon-reload"}));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(UninstallTest, ARunningServiceIsStoppedAndAwaited) {
  // The first query finds the unit active and leads to the stop. With --no-block systemctl does
  // not wait for the stop job, so uninstall polls: the three remaining states take three queries
  // and three sleeps of 500 ms.
  StubSystemctl systemctl(dir, {"active", "active", "deactivating", "inactive"});
  install_unit();
  ASSERT_TRUE(uninstall_with(systemctl.settings, clock));
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::string>{kShow, "stop --no-block velmoraagent.service", kShow, kShow,
                                      kShow, "disable velmoraagent.service", "daemon-reload"}));
  using std::chrono::milliseconds;
  EXPECT_EQ(clock.sleeps(), std::vector<milliseconds>(3, milliseconds(500)));
}

TEST_F(UninstallTest, AServiceAlreadyStoppingGetsNoSecondStop) {
  // deactivating means that a stop is under way, so uninstall only waits; failed then counts as
  // stopped, just like inactive.
  StubSystemctl systemctl(dir, {"deactivating", "failed"});
  install_unit();
  ASSERT_TRUE(uninstall_with(systemctl.settings, clock));
  EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{
                                   kShow, kShow, "disable velmoraagent.service", "daemon-reload"}));
}

TEST_F(UninstallTest, GivesUpAfterThirtySecondsAndKeepsTheService) {
  // The single state repeats, so the wait has to run out. Sixty sleeps make exactly 30 s, which is
  // not yet over the limit; the 61st makes 30.5 s and ends it.
  StubSystemctl systemctl(dir, {"active"});
  install_unit();
  auto result = uninstall_with(systemctl.settings, clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Timed out waiting for service to stop");
  EXPECT_TRUE(fs::exists(unit_path(systemctl.settings)));
  // Polls every 500 ms until more than 30 s have passed.
  EXPECT_EQ(clock.sleeps().size(), 61u);
}

TEST_F(UninstallTest, AMissingServiceOrAFailedStopIsAnError) {
  StubSystemctl systemctl(dir, {"active"}, "stop");
  // With no unit file the error names the missing service, although this stub would also refuse a
  // stop: existence is settled first.
  auto missing = uninstall_with(systemctl.settings, clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "The specified service does not exist as an installed service.");

  install_unit();
  auto refused = uninstall_with(systemctl.settings, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to stop unit: Access denied");
  EXPECT_TRUE(fs::exists(unit_path(systemctl.settings)));
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Bounds the copy to sun_path and ends it with a zero byte. The path has to fit, or the bound
    // name would differ from the one in NOTIFY_SOCKET.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // MSG_DONTWAIT keeps a test from hanging when nothing was sent; an empty string comes back
  // instead. A datagram is read as a unit, so one call gives at most one message.
  std::string receive() const {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

TEST(Notify, SendsOneDatagramToTheNotifySocket) {
  TempDir dir;
  NotifySocket socket(dir / "notify");
  ASSERT_TRUE(notify("READY=1\nSTATUS=Running"));
  EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=Running");
}

TEST(Notify, FailsWithoutASocket) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notify("READY=1"));
}

TEST(Run, OutsideTheServiceManagerSaysHowToRunTheWorker) {
  ::unsetenv("NOTIFY_SOCKET");
  // try_run reports this case as an outcome, and run turns it into an error with advice for the
  // user.
  EXPECT_EQ(try_run(), RunOutcome::NotStartedByServiceManager);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "`run-as-service` must be invoked by the Windows Service Control Manager. To run the "
            "worker in a console for debugging, use `velmora-agent worker` instead.");
}

TEST(LogConfigFor, TakesTheLogSettingsOfTheConfiguration) {
  config::AgentConfig config;
  config.log_dir = "/l";
  config.program_name = "p";
  config.root_dir = "/r";
  config.verbose = true;
  // Only the agent directory restriction is switched on, so the test would notice if it also
  // reached the log directory setting.
  config.hardening.restrict_agent_dir_permissions = true;
  const logging::LogConfig log = log_config_for(config);
  EXPECT_EQ(log.log_dir, fs::path("/l"));
  EXPECT_EQ(log.program_name, "p");
  EXPECT_EQ(log.root_dir, fs::path("/r"));
  EXPECT_TRUE(log.verbose);
  EXPECT_TRUE(log.restrict_agent_dir);
  EXPECT_FALSE(log.restrict_log_dir);
}

}  // namespace
}  // namespace velmora::daemon::windows_service
