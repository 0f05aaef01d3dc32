// Text helpers shared by every reader of settings, specifications and state files.
#pragma once

#include <string_view>

namespace velmora::system {

// `text` without the ASCII white space (space, tab, line feed, carriage return, vertical tab, form
// feed) at both ends.
std::string_view trim_whitespace(std::string_view text);

}  // namespace velmora::system
