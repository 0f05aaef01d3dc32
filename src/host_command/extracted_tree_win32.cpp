// Win32 layer of the extracted tree: no device or FIFO entries and no set-id bits exist here, and
// the tree takes its access from the deployment directory; only the depth bound applies.
#include "host_command/extracted_tree.h"
#include "system/secure_files.h"

namespace velmora::host_command {

std::optional<UnpackError> secure_tree_entry(const TreeEntry&) {
  return std::nullopt;
}

std::expected<std::filesystem::path, std::error_code> resolve_entry(
    const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return resolved;
}

std::expected<void, std::error_code> open_extracted_tree(const std::filesystem::path& dir,
                                                         bool restrict_dirs) {
  if (restrict_dirs) {
    return system::create_dir_secure(dir);
  }
  return {};
}

}  // namespace velmora::host_command
