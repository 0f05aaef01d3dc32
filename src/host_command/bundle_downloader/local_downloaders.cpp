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
  if (auto copied = system::copy_dir_recursive(source_, destination_, &failed_at, threads_);
      !copied) {
    return std::unexpected(DownloadError(
        fmt::format("Failed to copy {} to {}: {}: {}", source_.string(), destination_.string(),
                    copy_step(source_, destination_, failed_at), copied.error().message())));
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
