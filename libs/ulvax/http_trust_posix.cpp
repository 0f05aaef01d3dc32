#include "ulvax/http_trust.h"

namespace ulvax {

// libcurl's own CA bundle is the system's on Linux.
void apply_platform_trust(CURL* /*handle*/, bool /*configured_ca*/) {}

}  // namespace ulvax
