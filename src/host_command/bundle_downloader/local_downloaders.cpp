#include <fmt/format.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "host_command/extracted_tree.h"
#include "system/secure_files.h"

namespace velmora::host_command {
namespace fs = std::filesystem;

DownloadResult LocalFileDownloader::download() {
  // A new file renamed over the bundle: after an archive reuse the old one is a hard link to
  // another deployment's bundle, which must stay as it is.
  if (auto copied = system::copy_file_secure(source_, destination_); !copied) {
    return std::unexpected(
        DownloadError(fmt::format("Failed to copy {} to {}: {}", source_.string(),
                                  destination_.string(), copied.error().message())));
  }
  return {};
}

DownloadResult LocalDirectoryDownloader::download() {
  // The copy starts from nothing, so that every entry in it is one the copy made, and made safe
  // as it was made: an extracted tree needs a walk afterwards, this copy does not.
  if (auto removed = remove_tree(destination_); !removed) {
    return std::unexpected(DownloadError(
        fmt::format("Failed to remove {}: {}", destination_.string(), removed.error().message())));
  }
  // Owner-only until the caller opens it up.
  if (auto made = system::create_dir_secure(destination_); !made) {
    return std::unexpected(DownloadError(
        fmt::format("Failed to create {}: {}", destination_.string(), made.error().message())));
  }
  const std::optional<std::uint32_t> removed_bits = mode_bits_a_secured_copy_removes();
  const system::TreeCopyRules rules{.removed_mode_bits = removed_bits.value_or(0),
                                    .max_depth = kMaxTreeDepth};
  fs::path failed_at;
  if (auto copied = system::copy_dir_recursive(source_, destination_, &failed_at, threads_, rules);
      !copied) {
    if (copied.error() == system::SecureFileErrc::TooDeep) {
      auto rejected = discard_rejected_tree(destination_,
                                            too_deep_error(failed_at.lexically_relative(source_)));
      return std::unexpected(DownloadError(rejected.error().text()));
    }
    return std::unexpected(DownloadError(
        fmt::format("Failed to copy {} to {}: {}: {}", source_.string(), destination_.string(),
                    copy_step(source_, destination_, failed_at), copied.error().message())));
  }
  if (!removed_bits) {
    if (auto secured = secure_extracted_tree(destination_); !secured) {
      return std::unexpected(DownloadError(secured.error().text()));
    }
  }
  return {};
}

std::string copy_step(const fs::path& source, const fs::path& destination,
                      const fs::path& failed_at) {
  // A failure at an entry of the source names the copy being written too: on a full disk that is
  // the file that failed.
  const fs::path relative = failed_at.lexically_relative(source);
  if (relative.empty() || *relative.begin() == "..") {
    return failed_at.string();
  }
  return fmt::format("{} to {}", failed_at.string(), (destination / relative).string());
}

}  // namespace velmora::host_command
