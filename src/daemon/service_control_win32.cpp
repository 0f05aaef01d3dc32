/*
 * Answers every request with an error that names the `sc` commands to type, so the caller takes
 * its failure path and the service manager is not contacted.
 */
#include "daemon/service_control.h"

namespace velmora::daemon {

std::expected<std::string, std::string> control_service(ServiceControl what) {
  switch (what) {
    case ServiceControl::Start:
      return std::unexpected(
          "Use `sc start velmoraagent` on Windows, or run `velmora-agent install-service` first");
    case ServiceControl::Stop:
      return std::unexpected("Use `sc stop velmoraagent` on Windows");
    case ServiceControl::Restart:
      break;
  }
  return std::unexpected("Use `sc stop velmoraagent` then `sc start velmoraagent` on Windows");
}

}  // namespace velmora::daemon
