// Small text helpers shared by the configuration readers.
#pragma once

#include <string>
#include <string_view>

namespace velmora::config {

// The text in double quotes with quotes, backslashes and control characters escaped, the way
// operators see values in error messages.
std::string quote_escaped(std::string_view text);

}  // namespace velmora::config
