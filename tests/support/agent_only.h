// Whether a file or directory is restricted to the agent, judged the platform's way: on Linux the
// mode is exactly 0700 for a directory and 0600 for a file; on Windows the access list is the
// agent's security descriptor (SYSTEM and Administrators with full control, nothing inherited).
//
// Wine keeps no access list on a file: it answers with one derived from the Unix mode bits. There
// the path can only be checked to exist, and `access_lists_are_kept` says so to the tests whose
// whole point is the descriptor.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace velmora::testing {

::testing::AssertionResult is_agent_only(const std::filesystem::path& path);

bool access_lists_are_kept();

// Why descriptor checks are skipped where access lists are not kept.
inline constexpr const char* kAccessListsNotKept =
    "Wine keeps no access lists on files; it derives them from the Unix mode bits";

}  // namespace velmora::testing
