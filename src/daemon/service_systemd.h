// The systemd side of the service module on POSIX hosts, exposed for tests: the unit file, the
// systemctl calls and the notify protocol. Production code calls service.h instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service.h"
#include "daemon/service_control.h"
#include "system/clock.h"

namespace velmora::daemon::windows_service {

// Executables registered as the service must lie below this directory (it is writable by
// administrators only, so nobody else can replace what the service runs).
inline constexpr std::string_view kRequiredLocation = "/opt/Tandrel/Velmora/";

struct SystemdSettings {
  std::filesystem::path unit_dir;  // VELMORA_SYSTEMD_UNIT_DIR, else /etc/systemd/system
  std::string systemctl;           // VELMORA_SYSTEMCTL, else "systemctl" looked up on PATH
};
SystemdSettings systemd_settings();

std::filesystem::path unit_path(
    const SystemdSettings& settings);  // <unit_dir>/velmoraagent.service

// How much longer than "kill_agent_max_wait_time_seconds" a stop may take: the worker notices a
// stop only when its current poll cycle ends (an HTTP read of up to "http_read_timeout", then a
// pause of up to 90 seconds after failed polls), and it flushes its log once the wait is over.
inline constexpr std::uint64_t kStopTimeoutMarginSeconds = 300;

// How long systemd waits before it starts the agent again after a crash or a failed start.
// systemd cannot randomise it (RandomizedDelaySec is for timers only), and need not: the one event
// that would end a whole fleet's agents at one moment, the network or the commands service being
// away, ends no agent any more; a start-up step that fails is retried inside the agent with the
// poll back-off's jittered steps, and so are failed polls, which spreads the fleet however its
// agents were started. What is left to restart is a crash or a configuration that cannot work,
// which this pause keeps from becoming a busy loop.
inline constexpr std::uint64_t kRestartSeconds = 30;

// The unit file of the service, the one text both `install` and the packages write:
//
//   [Unit]
//   Description=Velmora Host Agent Service
//   Documentation=man:velmora-agent(8)
//   After=network-online.target
//   Wants=network-online.target
//
//   [Service]
//   Type=notify
//   ExecStart="<exe>" run-as-service
//   KillMode=process
//   TimeoutStopSec=<kill_agent_max_wait_seconds + kStopTimeoutMarginSeconds>
//   Restart=on-failure
//   RestartSec=<kRestartSeconds>
//
//   [Install]
//   WantedBy=multi-user.target
//
// `exe` is quoted for systemd ('"' and '\' escaped, "%" and "$" doubled). KillMode=process sends
// the stop's SIGTERM to the agent alone, so running hook scripts finish and are reported while the
// worker waits for them, and nothing else in the unit's control group is killed when the agent
// exits: servers that an ApplicationStart hook left running outlive restarts, upgrades and crashes.
// The agent itself ends its hook groups at its time-out and in crash recovery. The worker asks
// for more time (EXTEND_TIMEOUT_USEC) while it waits, so a wait configured longer after the unit
// was written is not cut short either. The sum saturates instead of overflowing. A clean stop and
// the end of a drained run exit with 0 and stay stopped; a crash, a kill or a start that cannot
// work exits otherwise and is restarted.
std::string unit_file_contents(const std::filesystem::path& exe,
                               std::uint64_t kill_agent_max_wait_seconds);

// `install` for the canonical executable path `exe`.
std::expected<void, ServiceError> install_executable(const std::filesystem::path& exe,
                                                     std::uint64_t kill_agent_max_wait_seconds,
                                                     const SystemdSettings& settings);

// The EXTEND_TIMEOUT_USEC message a waiting worker sends with `remaining` of its wait left: that
// time plus the stop margin, in microseconds.
std::string extend_timeout_message(std::chrono::milliseconds remaining);

// `uninstall` against the given unit directory and systemctl.
std::expected<void, ServiceError> uninstall_with(const SystemdSettings& settings,
                                                 system::Clock& clock);

// `control_service` against the given systemctl: checks that the unit is known to systemd
// (installed by `install-service` or by the package), then starts, stops or restarts it and waits
// for the job as systemctl does. Gives "Service 'velmoraagent' started" (stopped, restarted).
std::expected<std::string, ServiceError> control_with(const SystemdSettings& settings,
                                                      ServiceControl what);

// Sends one notify message (e.g. "READY=1") to the socket named by NOTIFY_SOCKET.
std::expected<void, ServiceError> notify(std::string_view message);

}  // namespace velmora::daemon::windows_service
