/*
 * Passes the request to `control_with` under the settings the environment gives, and reduces a
 * `ServiceError` to its text for the caller.
 */
#include "daemon/service_control.h"

#include <utility>

#include "daemon/service_systemd.h"

namespace velmora::daemon {

std::expected<std::string, std::string> control_service(ServiceControl what) {
  auto done = windows_service::control_with(windows_service::systemd_settings(), what);
  if (!done) {
    return std::unexpected(done.error().text());
  }
  return std::move(*done);
}

}  // namespace velmora::daemon
