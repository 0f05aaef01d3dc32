#include <array>
#include <cstdlib>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "logging/log.h"
#include "system/secure_files.h"
#include "system/version_file.h"
#include "ulvax/http.h"
#include "ulvax_clients/tls_check.h"

namespace velmora::host_command {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunkBytes = 8388608;
constexpr int kRetries = 3;
constexpr std::array<int, kRetries> kRetryDelaySeconds{10, 30, 90};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i == 0 ? "" : std::string(sep)) + parts[i];
  }
  return out;
}

std::expected<void, std::string> check_proxy(const std::string& proxy) {
  CURLU* url = curl_url();
  if (url == nullptr) {
    return std::unexpected(std::string("out of memory"));
  }
  const CURLUcode rc = curl_url_set(url, CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME);
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  return {};
}

// The extra roots of ULVAX_SSL_CA_DIRECTORY; unreadable or unparsable files are skipped.
std::string extra_roots() {
  const char* dir = std::getenv("ULVAX_SSL_CA_DIRECTORY");
  std::error_code ec;
  if (dir == nullptr || !fs::is_directory(dir, ec)) {
    return {};
  }
  std::string pems;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".pem") {
      continue;
    }
    std::FILE* f = std::fopen(it->path().c_str(), "rb");
    if (f == nullptr) {
      continue;
    }
    std::string text;
    std::array<char, 8192> buf{};
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
      text.append(buf.data(), n);
    }
    std::fclose(f);
    const std::string certs = ulvax_clients::pem_certificates(text);
    if (!certs.empty()) {
      pems += certs;
      logging::debug(fmt::format("Loaded CA cert from {}", it->path().string()));
    }
  }
  return pems;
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
                                                 system::Clock& clock) {
  return GitHubDownloader(std::move(account), std::move(repository), std::move(commit_id),
                          std::move(destination), std::move(token), std::move(proxy), zip, clock);
}

GitHubDownloader GitHubDownloader::anonymous(std::string account, std::string repository,
                                             std::string commit_id, fs::path destination,
                                             std::optional<std::string> proxy, bool zip,
                                             system::Clock& clock) {
  return GitHubDownloader(std::move(account), std::move(repository), std::move(commit_id),
                          std::move(destination), std::nullopt, std::move(proxy), zip, clock);
}

std::string GitHubDownloader::url() const {
  return fmt::format("{}/repos/{}/{}/{}/{}", github_api_base(), account_, repository_,
                     zip_ ? "zipball" : "tarball", commit_id_);
}

namespace {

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
  std::optional<std::string> write_error;
  std::string pending;
  const auto flush = [&]() {
    if (!pending.empty() && !write_error) {
      if (auto w = file->write_all(pending); !w) {
        write_error = w.error().message();
      }
    }
    pending.clear();
  };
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
  auto response =
      http.send_streaming(request, [&](const ulvax::HttpResponse& head, std::string_view chunk) {
        if (head.status < 200 || head.status > 299) {
          return true;
        }
        body_started = true;
        if (!open()) {
          return false;
        }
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
  if (write_error) {
    return std::unexpected(*write_error);
  }
  if (!response) {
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
  if (!open()) {
    return std::unexpected(*write_error);
  }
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
  const std::string target = url();
  ulvax::HttpClientOptions options;
  options.follow_redirects = true;  // the archive API answers with a redirect to the archive
  options.connect_timeout = std::chrono::seconds(30);
  if (proxy_) {
    if (auto ok = check_proxy(*proxy_); !ok) {
      return std::unexpected(
          DownloadError(fmt::format("invalid proxy URI '{}': {}", *proxy_, ok.error())));
    }
    options.proxy = proxy_;
  }
  if (const std::string extra = extra_roots(); !extra.empty()) {
    auto bundle = ulvax_clients::trust_bundle_with(extra);
    if (!bundle) {
      return std::unexpected(
          DownloadError(fmt::format("Failed to build HTTPS client: {}", bundle.error())));
    }
    options.ca_file = *bundle;
  }
  const ulvax::HttpClient http(options);

  std::vector<std::string> errors;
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
    clock_.sleep_for(std::chrono::seconds(delay));
  }
}

}  // namespace velmora::host_command
