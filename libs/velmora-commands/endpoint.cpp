/*
 * Builds the service URL from the region and two flags, or returns the caller's override untouched
 * and unchecked.
 */
#include "velmora-commands/endpoint.h"

#include <fmt/format.h>

namespace velmora::commands::endpoint {

std::string resolve(std::string_view region, const std::optional<std::string>& endpoint_override,
                    bool use_fips, bool enable_auth_policy) {
  if (endpoint_override)
    return *endpoint_override;
  std::string label = "velmora-commands";
  if (enable_auth_policy)
    label += "-secure";
  if (use_fips)
    label += "-fips";
  const bool china = region.size() > 2 && region.starts_with("cn-");
  return fmt::format("https://{}.{}.{}", label, region, china ? kChinaDomain : kStandardDomain);
}

}  // namespace velmora::commands::endpoint
