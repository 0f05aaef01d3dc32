// The platform's fixed data directory, the base when PROGRAMDATA gives none.
#pragma once

#include <filesystem>

namespace velmora::config {

std::filesystem::path platform_program_data();

}  // namespace velmora::config
