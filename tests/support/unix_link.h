// Links as Wine shows them. Windows programs cannot create a link under Wine (`mklink`,
// `CreateSymbolicLinkW` and `FSCTL_SET_REPARSE_POINT` create nothing there), but a Unix symbolic
// link inside the prefix appears to them: a link to a folder as a reparse point in its parent's
// listing, a link to a file as the file itself.
#pragma once

#include <filesystem>

namespace velmora::testing {

// Makes `link` a Unix symbolic link to `target` (a Windows path, translated; a relative one is
// kept as it is) and returns once the link is there. False where that cannot be done: on Windows
// itself, whose tests of links need an administrator and are not run here.
bool plant_unix_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Why a test of links skips where `plant_unix_link` cannot plant one.
inline constexpr const char* kNoUnixLinks = "Unix links can only be planted under Wine";

}  // namespace velmora::testing
