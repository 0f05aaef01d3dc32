/*
 * Downloads a GitHub repository archive to a file, retrying with growing pauses. download builds
 * one HTTP client and calls try_download until an attempt succeeds or the retries run out,
 * collecting each attempt's error for the final message. Within an attempt the body is streamed:
 * chunks gather in a buffer that is written out whenever it fills, and the remainder is written
 * after the response ends. The destination is created only once a success status has been seen.
 */
#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "logging/log.h"
#include "system/progress.h"
#include "system/secure_files.h"
#include "system/version_file.h"
#include "ulvax/http.h"
#include "ulvax_clients/tls_check.h"

namespace velmora::host_command {
namespace fs = std::filesystem;
namespace {

// Written a MiB at a time: a larger chunk only adds its size to the resident memory.
constexpr std::size_t kChunkBytes = 1048576;
// Counts the attempts after the first, so there are four in all.
constexpr int kRetries = 3;
// Indexed by the number of the attempt that just failed. Keep it as long as kRetries: missing
// entries would be filled with zero and retry without a pause.
constexpr std::array<int, kRetries> kRetryDelaySeconds{10, 30, 90};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i == 0 ? "" : std::string(sep)) + parts[i];
  }
  return out;
}

}  // namespace

std::string github_api_base() {
  const char* v = std::getenv("VELMORA_GITHUB_API_URL");
  std::string base = v != nullptr && *v != '\0' ? v : "https://api.github.com";
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base;
}

GitHubDownloader GitHubDownloader::authenticated(std::string account, std::string repository,
                                                 std::string commit_id, fs::path destination,
                                                 std::string token,
                                                 std::optional<std::string> proxy, bool zip,
                                                 system::Clock& clock, GitHubLimits limits) {
  return GitHubDownloader(std::move(account), std::move(repository), std::move(commit_id),
                          std::move(destination), std::move(token), std::move(proxy), zip, clock,
                          limits);
}

GitHubDownloader GitHubDownloader::anonymous(std::string account, std::string repository,
                                             std::string commit_id, fs::path destination,
                                             std::optional<std::string> proxy, bool zip,
                                             system::Clock& clock, GitHubLimits limits) {
  return GitHubDownloader(std::move(account), std::move(repository), std::move(commit_id),
                          std::move(destination), std::nullopt, std::move(proxy), zip, clock,
                          limits);
}

// Holds no token, which lets the address appear in log lines and error texts.
std::string GitHubDownloader::url() const {
  return fmt::format("{}/repos/{}/{}/{}/{}", github_api_base(), account_, repository_,
                     zip_ ? "zipball" : "tarball", commit_id_);
}

namespace {

// Makes one attempt and returns the error text on failure. The file, buffer and counters are
// local, so nothing carries over from an earlier attempt.
std::expected<void, std::string> try_download(const ulvax::HttpClient& http, const std::string& url,
                                              const std::optional<std::string>& token,
                                              const fs::path& destination) {
  ulvax::HttpRequest request{"GET", url, {}, {}};
  request.headers.emplace_back("User-Agent",
                               fmt::format("velmora-agent/{}", system::kAgentVersion));
  if (token) {
    logging::debug("Authenticated GitHub repository download requested.");
    request.headers.emplace_back("Authorization", "token " + *token);
  } else {
    logging::debug("Anonymous GitHub repository download requested.");
  }
  std::optional<system::SecureFile> file;
  // Keeps the first file error met inside the callbacks, which can only return a bool. Once it is
  // set, no more writes are tried.
  std::optional<std::string> write_error;
  std::string pending;
  const auto flush = [&]() {
    if (!pending.empty() && !write_error) {
      if (auto w = file->write_all(pending); !w) {
        write_error = w.error().message();
      }
    }
    // Cleared even after a failed write. A buffer left full would make the next n zero, and the
    // loop that splits chunks would never advance.
    pending.clear();
  };
  // Creates the file on the first call and does nothing on later ones, so calling it for each
  // chunk is cheap.
  const auto open = [&]() {
    if (!file && !write_error) {
      auto created = system::create_file_secure(destination);
      if (created) {
        file = std::move(*created);
      } else {
        write_error = created.error().message();
      }
    }
    return !write_error;
  };
  bool body_started = false;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> size;
  auto response =
      http.send_streaming(request, [&](const ulvax::HttpResponse& head, std::string_view chunk) {
        // The body of an error reply is read and discarded, so it never reaches the destination;
        // the status is judged after the transfer.
        if (head.status < 200 || head.status > 299) {
          return true;
        }
        if (!body_started) {
          const auto length = head.header("Content-Length");
          // std::stoull throws on text without a number and stops quietly at a stray character, so
          // only pure digits reach it. Otherwise size stays empty and progress is reported without
          // a total.
          if (length && !length->empty() &&
              length->find_first_not_of("0123456789") == std::string::npos) {
            size = std::stoull(*length);
          }
        }
        body_started = true;
        if (!open()) {
          return false;
        }
        received += chunk.size();
        system::report_progress({system::ProgressUnit::Bytes, received, size, {}});
        // Splits a chunk at the buffer's boundary. With 1,000,000 bytes pending and a chunk of
        // 100,000, the first pass takes 48,576 and flushes, and the second leaves 51,424 pending.
        while (!chunk.empty()) {
          const std::size_t n = std::min(chunk.size(), kChunkBytes - pending.size());
          pending.append(chunk.substr(0, n));
          chunk.remove_prefix(n);
          if (pending.size() == kChunkBytes) {
            flush();
          }
        }
        return !write_error;
      });
  // Tested before the response so that a full disk, for example, is reported as such and not as
  // the transfer it cut short.
  if (write_error) {
    return std::unexpected(*write_error);
  }
  if (!response) {
    // Distinguishes a connection that broke during a successful body from a request that never got
    // that far.
    if (body_started) {
      return std::unexpected(
          fmt::format("Failed to read response body: {}", response.error().text()));
    }
    return std::unexpected(
        fmt::format("GitHub download request failed: {}", response.error().text()));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format(
        "GitHub download request failed: HTTP status {} for url ({})", response->status, url));
  }
  // A success reply with an empty body never invokes the file creation above, so the empty file is
  // created here. This also guarantees that `file` is set for the close below.
  if (!open()) {
    return std::unexpected(*write_error);
  }
  // Writes the last partial buffer, which never reached the size that triggers a write.
  flush();
  if (write_error) {
    return std::unexpected(*write_error);
  }
  if (auto closed = file->close(); !closed) {
    return std::unexpected(closed.error().message());
  }
  return {};
}

}  // namespace

DownloadResult GitHubDownloader::download() {
  // Computed once, so every attempt and message uses the same address.
  const std::string target = url();
  ulvax::HttpClientOptions options;
  options.follow_redirects = true;  // the archive API answers with a redirect to the archive
  options.max_redirects = limits_.max_redirects;
  options.connect_timeout = std::chrono::seconds(30);
  // A server that stops sending mid-body fails the attempt, so the retries get their turn.
  options.low_speed_bytes_per_second = limits_.low_speed_bytes_per_second;
  options.low_speed_window = limits_.low_speed_window;
  // A bad proxy address or trust bundle returns before the loop, since waiting and retrying would
  // not change the outcome.
  if (proxy_) {
    auto url = ulvax::proxy_url(*proxy_);
    if (!url) {
      return std::unexpected(
          DownloadError(fmt::format("invalid proxy URI '{}': {}", *proxy_, url.error())));
    }
    options.proxy = std::move(*url);
  }
  const char* ca_directory = std::getenv("ULVAX_SSL_CA_DIRECTORY");
  if (auto extra =
          ca_directory != nullptr ? ulvax_clients::load_ca_directory(ca_directory) : std::nullopt) {
    auto bundle = ulvax_clients::trust_bundle_with(*extra);
    if (!bundle) {
      return std::unexpected(
          DownloadError(fmt::format("Failed to build HTTPS client: {}", bundle.error())));
    }
    options.ca_file = *bundle;
  }
  const ulvax::HttpClient http(options);

  std::vector<std::string> errors;
  // Has no end condition because both exits are inside: success, or a failure with attempt equal
  // to 3. That second exit comes before the delay lookup and keeps the index within 0 to 2.
  for (int attempt = 0;; ++attempt) {
    logging::info(fmt::format("Requesting URL: '{}'", target));
    auto r = try_download(http, target, token_, destination_);
    if (r) {
      return {};
    }
    errors.push_back(r.error());
    if (attempt == kRetries) {
      return std::unexpected(DownloadError(fmt::format(
          "Could not download bundle at '{}' after {} retries. Server returned codes: {}.", target,
          kRetries, join(errors, "; "))));
    }
    logging::error(fmt::format("Could not download bundle at '{}': {}", target, r.error()));
    const int delay = kRetryDelaySeconds[static_cast<std::size_t>(attempt)];
    logging::info(fmt::format("Retrying download in {} seconds (attempt {}/{}).", delay,
                              attempt + 1, kRetries));
    // Waits through the injected clock, up to 10 + 30 + 90 = 130 seconds in total, so a substitute
    // clock can control the pauses.
    clock_.sleep_for(std::chrono::seconds(delay));
  }
}

}  // namespace velmora::host_command
