// Whether a file or directory is restricted to the agent, judged the platform's way: on Linux the
// mode is exactly 0700 for a directory and 0600 for a file; on Windows the access list is the
// agent's security descriptor (SYSTEM and Administrators with full control, nothing inherited).
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace velmora::testing {

::testing::AssertionResult is_agent_only(const std::filesystem::path& path);

}  // namespace velmora::testing
