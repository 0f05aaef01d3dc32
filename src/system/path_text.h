// Paths from and to the agent's UTF-8 text. On Linux the bytes are the name; on Windows the name
// is UTF-16, converted from and to UTF-8 here and never through the C runtime's code page (which
// a plain std::string would go through there, while path::string() gives UTF-8 back).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::system {

// The path the UTF-8 `text` names. On Windows bytes that are not UTF-8 become U+FFFD.
std::filesystem::path utf8_path(std::string_view text);

// The UTF-8 text of `path`; never throws. On Windows a name that is not Unicode (an unpaired
// surrogate) is given with U+FFFD in its place, which names another file: for messages.
std::string utf8_text(const std::filesystem::path& path);

// The first element of the relative UTF-8 `path` ("/"-separated) that this platform cannot keep as
// a name: on Windows a device name with or without an extension ("CON", "aux.txt", "COM1", "nul")
// and a name ending in a dot or a blank ("x.", "x "), which Windows would store as another name.
// None on Linux, and none when every element is fine.
std::optional<std::string> unkeepable_component(std::string_view path);

}  // namespace velmora::system
