// Turning a script's raw output bytes into log text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmora::lifecycle_event {

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD. Valid input comes back
// unchanged.
std::string decode_utf8_lossy(std::span<const char> bytes);

// Removes ANSI/VT escape sequences (CSI, OSC, DCS/SOS/PM/APC strings and two-byte escapes, in
// their 7-bit and C1 forms) and every other control character except the newline, so colour
// codes, carriage returns and tabs never reach the log. REQUIRES: `text` is valid UTF-8.
std::string strip_terminal_escapes(std::string_view text);

// `text` unchanged when it holds no control character, else in double quotes with control
// characters, quotes and backslashes escaped: an AppSpec value placed in a message can never
// start a line of its own.
std::string printable_value(std::string_view text);

}  // namespace velmora::lifecycle_event
