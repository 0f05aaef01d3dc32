#include "ulvax_clients/tls_check.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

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

}  // namespace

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
