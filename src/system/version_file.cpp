/*
 * Formats the version line and hands it to `write_file_secure`, creating the directory above the
 * target first.
 */
#include "system/version_file.h"

#include <fmt/format.h>

#include "system/secure_files.h"

namespace velmora::system {

std::string version_file_contents(std::string_view version) {
  return fmt::format("agent_version: {}", version);
}

std::expected<void, std::error_code> write_version_file(const std::filesystem::path& path) {
  // A bare file name such as ".version" has no parent, so there is nothing to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(ec);
  }
  return write_file_secure(path, version_file_contents(kAgentVersion));
}

namespace version_file {
std::expected<void, std::error_code> write(const std::filesystem::path& base_dir) {
  return write_version_file(base_dir / ".version");
}
}  // namespace version_file

}  // namespace velmora::system
