// Starting, stopping and restarting the installed service from the command line.
//
// On Linux these drive the unit `install-service` (or the package) installed, through systemctl
// (VELMORA_SYSTEMCTL overrides the program); without an installed unit they change nothing and
// say so. On Windows they only give the guidance to use the service control manager.
#pragma once

#include <expected>
#include <string>

namespace velmora::daemon {

enum class ServiceControl { Start, Stop, Restart };

// The line to print once done, or the one to print before exiting with status 1.
std::expected<std::string, std::string> control_service(ServiceControl what);

}  // namespace velmora::daemon
