// Windows only: the one conversion between the agent's UTF-8 text and the UTF-16 of the Windows
// API, and the system's own texts for its error codes. Every path, argument and variable crosses
// here, never through the C runtime's code page.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::system {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; none when the text holds an unpaired surrogate (not Unicode).
std::optional<std::string> narrow(std::wstring_view utf16);

// UTF-16 to UTF-8 with every unpaired surrogate as U+FFFD: for messages, never for a path that is
// used again. Never throws.
std::string narrow_lossy(std::wstring_view utf16);

// `path` in the form that lifts the 260-character limit from every call it is given to: absolute,
// with "\\?\" before a drive path and "\\?\UNC\" before a share. A relative path, or one in
// that form already, is given back unchanged.
std::wstring extended_path(const std::filesystem::path& path);

// Where the system lands when it opens `path`, every link and junction followed, in the "\\?\"
// form (GetFinalPathNameByHandleW).
std::expected<std::wstring, std::error_code> final_path(const std::filesystem::path& path);

// The system's text for a Win32 error code (FormatMessageW), without the trailing line break;
// "error <code>" when the system has none.
std::string system_error_text(unsigned long code);

}  // namespace velmora::system
