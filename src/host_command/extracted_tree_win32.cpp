// Win32 layer of the extracted tree: no device or FIFO entries and no set-id bits exist here, and
// the tree takes its access from the deployment directory; only the depth bound applies.
#include <string>

#include "host_command/extracted_tree.h"
#include "system/secure_files.h"
#include "system/wide_text.h"

namespace velmora::host_command {

UnpackResult secure_tree_entries(const std::filesystem::path& dir,
                                 const std::function<void()>& visited, std::size_t) {
  return walk_tree(dir, [&visited](const TreeEntry&) -> std::optional<UnpackError> {
    visited();
    return std::nullopt;
  });
}

// Nothing here is judged by its mode bits; only the depth bound applies, which a copy keeps too.
std::optional<std::uint32_t> mode_bits_a_secured_copy_removes() {
  return 0;
}

// Where the system itself lands when it opens `path`, every link and junction followed; the C++
// library's canonical() only tidies the text there.
std::expected<std::filesystem::path, std::error_code> resolve_entry(
    const std::filesystem::path& path) {
  auto found = system::final_path(path);
  if (!found)
    return std::unexpected(found.error());
  const std::wstring& final_path = *found;
  // Compared with paths in their ordinary form.
  if (final_path.starts_with(LR"(\\?\UNC\)"))
    return std::filesystem::path(LR"(\\)" + final_path.substr(8));
  if (final_path.starts_with(LR"(\\?\)"))
    return std::filesystem::path(final_path.substr(4));
  return std::filesystem::path(final_path);
}

std::expected<void, std::error_code> open_extracted_tree(const std::filesystem::path& dir,
                                                         bool restrict_dirs) {
  if (restrict_dirs) {
    return system::create_dir_secure(dir);
  }
  return {};
}

}  // namespace velmora::host_command
