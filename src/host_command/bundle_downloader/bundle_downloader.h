// The four ways a revision reaches the host: an object-store object, a GitHub repository archive,
// a file or a directory on the host. Each places the revision at its destination (the bundle file,
// or for a directory the extraction directory) or fails with a text for the deployment's report.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "system/clock.h"

namespace velmora::ulvax_clients {
class BluvoClient;
}

namespace velmora::host_command {

class DownloadError {
 public:
  explicit DownloadError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

using DownloadResult = std::expected<void, DownloadError>;

class BundleDownloader {
 public:
  virtual ~BundleDownloader() = default;
  virtual DownloadResult download() = 0;
};

class BluvoDownloader final : public BundleDownloader {
 public:
  BluvoDownloader(std::string bucket, std::string key, std::filesystem::path destination,
                  std::optional<std::string> version, std::optional<std::string> expected_etag,
                  const ulvax_clients::BluvoClient& client)
      : bucket_(std::move(bucket)),
        key_(std::move(key)),
        destination_(std::move(destination)),
        version_(std::move(version)),
        expected_etag_(std::move(expected_etag)),
        client_(client) {}

  DownloadResult download() override;
  // The object's entity tag without quotes (none when the reply had none), after checking it
  // against the expected one when both exist.
  std::expected<std::optional<std::string>, DownloadError> download_returning_etag();

 private:
  std::string bucket_;
  std::string key_;
  std::filesystem::path destination_;
  std::optional<std::string> version_;
  std::optional<std::string> expected_etag_;
  const ulvax_clients::BluvoClient& client_;
};

// Passes when either tag is absent or the expected one, quotes removed, equals the actual one.
DownloadResult verify_etag(const std::optional<std::string>& expected,
                           const std::optional<std::string>& actual);

class LocalFileDownloader final : public BundleDownloader {
 public:
  LocalFileDownloader(std::filesystem::path source, std::filesystem::path destination)
      : source_(std::move(source)), destination_(std::move(destination)) {}
  DownloadResult download() override;

 private:
  std::filesystem::path source_;
  std::filesystem::path destination_;
};

// Copies into an owner-only destination (emptied first), the files on `threads` threads, each
// entry made as safe as a secured extracted tree's; the caller opens the copy up as its
// configuration says.
class LocalDirectoryDownloader final : public BundleDownloader {
 public:
  LocalDirectoryDownloader(std::filesystem::path source, std::filesystem::path destination,
                           std::size_t threads = 1)
      : source_(std::move(source)), destination_(std::move(destination)), threads_(threads) {}
  DownloadResult download() override;

 private:
  std::filesystem::path source_;
  std::filesystem::path destination_;
  std::size_t threads_;
};

// Where a copy of `source` to `destination` failed, given the path `failed_at` the copy stopped
// at: "{source entry} to {destination entry}" for an entry of the source, else the path itself.
std::string copy_step(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const std::filesystem::path& failed_at);

// How long one GitHub attempt may take: an attempt that moves fewer than
// `low_speed_bytes_per_second` on average over `low_speed_window` (a server that stalls, before or
// during the body) fails, and so does one sent through more than `max_redirects` redirects.
struct GitHubLimits {
  long low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_window{60};
  long max_redirects = 10;
};

// Fetches "/repos/{account}/{repository}/{zipball|tarball}/{commit}" from the GitHub REST API
// (VELMORA_GITHUB_API_URL, else https://api.github.com). Four attempts, 10, 30 and 90 seconds
// apart on `clock`. The token is sent as "Authorization: token ..." and never logged.
class GitHubDownloader final : public BundleDownloader {
 public:
  static GitHubDownloader authenticated(std::string account, std::string repository,
                                        std::string commit_id, std::filesystem::path destination,
                                        std::string token, std::optional<std::string> proxy,
                                        bool zip, system::Clock& clock = system::system_clock(),
                                        GitHubLimits limits = {});
  static GitHubDownloader anonymous(std::string account, std::string repository,
                                    std::string commit_id, std::filesystem::path destination,
                                    std::optional<std::string> proxy, bool zip,
                                    system::Clock& clock = system::system_clock(),
                                    GitHubLimits limits = {});

  DownloadResult download() override;
  std::string url() const;

 private:
  GitHubDownloader(std::string account, std::string repository, std::string commit_id,
                   std::filesystem::path destination, std::optional<std::string> token,
                   std::optional<std::string> proxy, bool zip, system::Clock& clock,
                   GitHubLimits limits)
      : account_(std::move(account)),
        repository_(std::move(repository)),
        commit_id_(std::move(commit_id)),
        destination_(std::move(destination)),
        token_(std::move(token)),
        proxy_(std::move(proxy)),
        zip_(zip),
        clock_(clock),
        limits_(limits) {}

  std::string account_;
  std::string repository_;
  std::string commit_id_;
  std::filesystem::path destination_;
  std::optional<std::string> token_;
  std::optional<std::string> proxy_;
  bool zip_;
  system::Clock& clock_;
  GitHubLimits limits_;
};

// The GitHub REST API base: VELMORA_GITHUB_API_URL without trailing slashes, else the public one.
std::string github_api_base();

}  // namespace velmora::host_command
