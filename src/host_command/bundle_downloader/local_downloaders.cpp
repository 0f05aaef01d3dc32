#include <fmt/format.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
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
  // Owner-only until the copy has been secured like an extracted tree.
  if (auto made = system::create_dir_secure(destination_); !made) {
    return std::unexpected(DownloadError(
        fmt::format("Failed to create {}: {}", destination_.string(), made.error().message())));
  }
  fs::path failed_at;
  if (auto copied = system::copy_dir_recursive(source_, destination_, &failed_at); !copied) {
    return std::unexpected(DownloadError(
        fmt::format("Failed to copy {} to {}: {}: {}", source_.string(), destination_.string(),
                    failed_at.string(), copied.error().message())));
  }
  return {};
}

}  // namespace velmora::host_command
