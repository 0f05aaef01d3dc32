// The platform's fixed data directory, the base when PROGRAMDATA gives none, and the top of the
// agent's tree in it.
#pragma once

#include <filesystem>

namespace velmora::config {

std::filesystem::path platform_program_data();

// The topmost folder of the agent's own tree, given its base directory: on Windows the vendor
// folder above it as well when the base has the default layout (in C:\ProgramData anyone may create
// it first and then own it), on Linux the base directory itself.
std::filesystem::path platform_agent_tree(const std::filesystem::path& root_dir);

}  // namespace velmora::config
