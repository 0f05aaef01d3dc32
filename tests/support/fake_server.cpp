/*
 * Joins a scheme and the server's port into a loopback address without a trailing slash.
 */
#include "support/fake_server.h"

#include <fmt/format.h>

namespace velmora::testing {

std::string FakeServer::url(const std::string& scheme) const {
  return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

}  // namespace velmora::testing
