// Where the commands service of a region lives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::commands::endpoint {

inline constexpr std::string_view kStandardDomain = "ulvaxapis.com";
inline constexpr std::string_view kChinaDomain = "ulvaxapis.com.cn";

// The override unchanged when given; else "https://{label}.{region}.{domain}" where the label is
// "velmora-commands" plus "-secure" (auth policy) plus "-fips", and the domain is the China
// partition's for regions longer than two characters that start with "cn-".
std::string resolve(std::string_view region, const std::optional<std::string>& endpoint_override,
                    bool use_fips, bool enable_auth_policy);

}  // namespace velmora::commands::endpoint
