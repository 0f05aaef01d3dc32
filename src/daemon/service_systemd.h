// The systemd side of the service module on POSIX hosts, exposed for tests: the unit file, the
// systemctl calls and the notify protocol. Production code calls service.h instead.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service.h"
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

// The unit: Type=notify, ExecStart="<exe>" run-as-service, wanted by multi-user.target.
std::string unit_file_contents(const std::filesystem::path& exe);

// `install` for the canonical executable path `exe`.
std::expected<void, ServiceError> install_executable(const std::filesystem::path& exe,
                                                     const SystemdSettings& settings);

// `uninstall` against the given unit directory and systemctl.
std::expected<void, ServiceError> uninstall_with(const SystemdSettings& settings,
                                                 system::Clock& clock);

// Sends one notify message (e.g. "READY=1") to the socket named by NOTIFY_SOCKET.
std::expected<void, ServiceError> notify(std::string_view message);

}  // namespace velmora::daemon::windows_service
