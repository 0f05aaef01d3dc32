#include "ulvax_clients/tls_check.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "logging/log.h"
#include "system/secure_files.h"
#include "ulvax/http.h"

namespace velmora::ulvax_clients {
namespace fs = std::filesystem;
namespace {

// Only a failure to reach the service stops the worker: connecting, the TLS handshake or
// certificate check, or the time limit. A server that answers anything, or completes the
// handshake and hangs up, is reachable; the real calls report what else is wrong.
bool is_unreachable(ulvax::HttpError::Kind kind) {
  using Kind = ulvax::HttpError::Kind;
  return kind == Kind::Connect || kind == Kind::Tls || kind == Kind::Timeout;
}

std::optional<std::string> read_whole(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = "read failed";
    return std::nullopt;
  }
  return ss.str();
}

// The platform's default roots: curl's built-in CA bundle, else OpenSSL's default file.
std::string default_roots() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string file = info != nullptr && info->cainfo != nullptr ? info->cainfo : "";
  if (file.empty()) {
    file = X509_get_default_cert_file();
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TrustBundles {
 public:
  ~TrustBundles() {
    for (const auto& [content, path] : files_) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
  std::expected<std::filesystem::path, std::string> get(const std::string& extra) {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(extra); it != files_.end()) {
      return it->second;
    }
    // A fresh owner-only file whose name nobody can predict; creation fails if it exists.
    std::random_device random;
    std::filesystem::path path;
    std::expected<system::SecureFile, std::error_code> file =
        std::unexpected(std::make_error_code(std::errc::file_exists));
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
      path = std::filesystem::temp_directory_path() /
             fmt::format("velmora-ca-{:08x}{:08x}.pem", random(), random());
      file = system::create_file_with_dacl(path);
    }
    if (!file) {
      return std::unexpected(file.error().message());
    }
    auto written = file->write_all(default_roots() + "\n" + extra);
    auto closed = file->close();
    if (!written || !closed) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return std::unexpected((!written ? written.error() : closed.error()).message());
    }
    files_.emplace(extra, path);
    return path;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::filesystem::path> files_;
};

}  // namespace

std::string pem_certificates(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || !out) {
    return {};
  }
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    PEM_write_bio_X509(out.get(), cert);
    X509_free(cert);
  }
  // The reader ends on "no start line"; that must not linger for the next TLS handshake.
  ERR_clear_error();
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(out.get(), &mem);
  return mem != nullptr ? std::string(mem->data, mem->length) : std::string();
}

std::expected<std::filesystem::path, std::string> trust_bundle_with(const std::string& extra_pem) {
  static TrustBundles bundles;
  return bundles.get(extra_pem);
}

std::optional<std::string> load_ca_directory(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    logging::debug(
        fmt::format("ULVAX_SSL_CA_DIRECTORY={} is not a directory, skipping custom CA certs", dir));
    return std::nullopt;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logging::warn(fmt::format("Failed to read ULVAX_SSL_CA_DIRECTORY={}: {}", dir, ec.message()));
    return std::nullopt;
  }
  std::string pems;
  for (fs::directory_iterator end; it != end;) {
    const fs::path path = it->path();
    // An entry whose type cannot be read (a dangling or looping link, say) is skipped alone.
    const fs::file_status status = path.extension() == ".pem" ? it->status(ec) : fs::file_status();
    if (ec) {
      logging::warn(fmt::format("Error reading entry in ULVAX_SSL_CA_DIRECTORY={}: {}: {}", dir,
                                path.string(), ec.message()));
    } else if (path.extension() == ".pem") {
      std::string error = "not a regular file";
      // Anything but a regular file could block the read (a FIFO) or never end.
      auto text = fs::is_regular_file(status) ? read_whole(path, error) : std::nullopt;
      if (!text) {
        logging::warn(fmt::format("Failed to read PEM file {}: {}", path.string(), error));
      } else if (const std::string certs = pem_certificates(*text); !certs.empty()) {
        pems += certs;
        logging::debug(fmt::format("Loaded CA cert from {}", path.string()));
      }
    }
    if (it.increment(ec); ec) {
      // The listing itself broke off: nothing after this point can be reached.
      logging::warn(
          fmt::format("Error reading entry in ULVAX_SSL_CA_DIRECTORY={}: {}", dir, ec.message()));
      break;
    }
  }
  if (pems.empty()) {
    logging::debug(fmt::format("No .pem files found in ULVAX_SSL_CA_DIRECTORY={}", dir));
    return std::nullopt;
  }
  return pems;
}

std::expected<void, std::string> verify_tls_connection(
    const std::string& endpoint, const std::optional<std::string>& proxy_uri) {
  // The same client and proxy rule as the commands client, so the check takes the route the
  // real calls will take (the environment's proxy variables play no part in either).
  ulvax::HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  if (proxy_uri) {
    auto url = ulvax::proxy_url(*proxy_uri);
    if (!url) {
      return std::unexpected(fmt::format("invalid proxy URI: {}", url.error()));
    }
    options.proxy = std::move(*url);
  }
  const ulvax::HttpClient http(std::move(options));
  // The reply's status and headers prove the route; its body is not wanted.
  const auto reply =
      http.send_streaming({"GET", endpoint, {}, {}},
                          [](const ulvax::HttpResponse&, std::string_view) { return false; });
  if (!reply && is_unreachable(reply.error().kind())) {
    return std::unexpected(
        fmt::format("TLS connection to {} failed: {}", endpoint, reply.error().text()));
  }
  return {};
}

}  // namespace velmora::ulvax_clients
