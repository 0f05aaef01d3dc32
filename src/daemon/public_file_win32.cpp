/*
 * On Windows the file goes through the same secure writer as the agent's own status file.
 */
#include "daemon/public_file.h"

#include "system/secure_files.h"

namespace velmora::daemon {

std::expected<void, std::error_code> write_public_file(const std::filesystem::path& target,
                                                       std::string_view text) {
  return system::write_file_secure(target, text);
}

}  // namespace velmora::daemon
