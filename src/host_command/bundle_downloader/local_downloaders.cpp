#include <fmt/format.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "system/secure_files.h"

namespace velmora::host_command {
namespace fs = std::filesystem;

DownloadResult LocalFileDownloader::download() {
  std::error_code ec;
  fs::copy_file(source_, destination_, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return std::unexpected(DownloadError(fmt::format(
        "Failed to copy {} to {}: {}", source_.string(), destination_.string(), ec.message())));
  }
  return {};
}

DownloadResult LocalDirectoryDownloader::download() {
  if (restrict_dirs_) {
    if (auto made = system::create_dir_secure(destination_); !made) {
      return std::unexpected(DownloadError(
          fmt::format("Failed to create {}: {}", destination_.string(), made.error().message())));
    }
  }
  if (auto copied = system::copy_dir_recursive(source_, destination_); !copied) {
    return std::unexpected(
        DownloadError(fmt::format("Failed to copy {} to {}: {}", source_.string(),
                                  destination_.string(), copied.error().message())));
  }
  return {};
}

}  // namespace velmora::host_command
