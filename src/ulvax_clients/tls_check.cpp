#include "ulvax_clients/tls_check.h"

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

#include "system/secure_files.h"

namespace velmora::ulvax_clients {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

size_t discard_body(char*, size_t size, size_t nmemb, void*) {
  return size * nmemb;
}

// Connection-level failures: everything before a reply could be read.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

std::expected<void, std::string> check_proxy(const std::string& proxy) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) {
    return std::unexpected(std::string("invalid proxy URI: out of memory"));
  }
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(fmt::format("invalid proxy URI: {}", curl_url_strerror(rc)));
  }
  return {};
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

std::expected<void, std::string> verify_tls_connection(
    const std::string& endpoint, const std::optional<std::string>& proxy_uri) {
  if (proxy_uri) {
    if (auto ok = check_proxy(*proxy_uri); !ok) {
      return ok;
    }
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    return std::unexpected(std::string("failed to build HTTP client: curl_easy_init failed"));
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (proxy_uri) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_uri->c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && is_connect_failure(rc)) {
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return std::unexpected(fmt::format("TLS connection to {} failed: {}", endpoint, detail));
  }
  return {};
}

}  // namespace velmora::ulvax_clients
