/*
 * Sends HTTP requests through libcurl, each on an easy handle of its own, so no option or
 * connection carries over from one call to the next. send_streaming does the work, and send is the
 * same call without a body callback. While curl_easy_perform runs, on_header and on_write record
 * headers, body and stop reasons in a Transfer on the stack. Afterwards those flags are read
 * before curl's own code, since curl knows only that a callback refused data. proxy_url makes no
 * transfer; it checks a proxy setting with curl's URL parser.
 */
#include "ulvax/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include "ulvax/http_trust.h"

namespace ulvax {
namespace {

// curl's global set-up must come before any transfer and should not be raced by several threads,
// so the first HttpClient constructed runs it once for the process.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// may be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with curl's callbacks for one transfer.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  const HttpClientOptions* options = nullptr;
  // The body callback is handed this while the transfer still runs, with the headers received so
  // far.
  HttpResponse response;
  // Null means that the body is collected in response.body.
  const BodyCallback* on_body = nullptr;
  // Set when the body callback returned false; too_large is set when the collected body would pass
  // its limit. curl reports both as the same write error.
  bool aborted = false;
  bool too_large = false;
};

std::string too_large_text(std::size_t limit) {
  return "response body larger than " + std::to_string(limit) + " bytes";
}

// curl calls this once per header line. It must return the full byte count, as curl takes any
// other value as a failure and ends the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line = trim(std::string_view(data, n));
  // A new status line starts a new header block (after 100 Continue or a followed redirect).
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return n;
  }
  // The blank line ends a header block. on_response runs here, before any body, so it gets an
  // empty one. Interim 1xx blocks are left out, but a redirect that curl goes on to follow is
  // reported as well.
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && t->options->on_response) {
      t->options->on_response(*t->request, HttpResponse{status, t->response.headers, {}});
    }
    return n;
  }
  // Only the first colon separates, so a value such as "host:8080" stays whole. A line without a
  // colon is ignored.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->on_body == nullptr) {
    const std::size_t limit = t->options->max_body_bytes;
    // The subtraction cannot wrap, because earlier chunks were stored only while the total stayed
    // within the limit. With a limit of 10 and 8 bytes stored, a chunk of 2 fits and one of 3 is
    // refused. Zero means no limit.
    if (limit != 0 && n > limit - t->response.body.size()) {
      t->too_large = true;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    t->response.body.append(data, n);
    return n;
  }
  if (t->response.status == 0) {
    // The body callback sees the status before the first chunk.
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response.status);
  }
  if (!(*t->on_body)(t->response, std::string_view(data, n))) {
    t->aborted = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  return n;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    // curl uses this one code for the overall, the connect and the low-speed limit, so all three
    // become Timeout.
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    default:
      return HttpError::Kind::Other;
  }
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// For these methods a body is set up even when empty, so the request states a length of zero.
bool always_sends_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

}  // namespace

std::expected<std::string, std::string> proxy_url(std::string_view uri) {
  std::string full =
      uri.find("://") == std::string_view::npos ? "http://" + std::string(uri) : std::string(uri);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url)
    return std::unexpected(std::string("out of memory"));
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, full.c_str(), 0);
      rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  char* part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK)
    return std::unexpected(std::string("no scheme"));
  // curl allocated part, so it is copied first and then given back through curl_free.
  std::string scheme(part);
  curl_free(part);
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::ranges::find(kProxySchemes, scheme) == kProxySchemes.end())
    return std::unexpected("unsupported proxy scheme " + scheme);
  return full;
}

// Names match without regard to case, and for a repeated header the first value wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name))
      return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init_once();
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  // The null callback makes the body collect in the response, which also puts max_body_bytes into
  // force; streamed bodies are not limited by it.
  return send_streaming(request, nullptr);
}

std::expected<HttpResponse, HttpError> HttpClient::send_streaming(
    const HttpRequest& request, const BodyCallback& on_body) const {
  if (options_.on_request)
    options_.on_request(request);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return std::unexpected(HttpError(HttpError::Kind::Other, "curl_easy_init failed"));
  CURL* h = easy.get();
  // curl keeps this object's address for its callbacks, so it must stay in place until
  // curl_easy_perform returns. The callbacks run inside that call.
  Transfer transfer;
  transfer.handle = h;
  transfer.request = &request;
  transfer.options = &options_;
  transfer.on_body = on_body ? &on_body : nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // timeouts must not use signals in threads
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The path goes out as built and signed: object keys may hold "." and ".." segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (on_body) {
    // Streamed bodies are large: with curl's 16 KiB default every 16 KiB costs a poll and a
    // receive, which halves loopback throughput. Larger buffers gain nothing more measurable.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  // Ends a stalled transfer: staying below the given speed for the whole window fails as Timeout.
  // A zero window leaves the check off.
  if (options_.low_speed_window.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options_.low_speed_window.count()));
  }
  // This catches only a length the server declares; on_write enforces the same limit for replies
  // that come without one.
  if (options_.max_body_bytes != 0 && !on_body) {
    // Refuses a declared length over the limit before any of the body arrives.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options_.max_body_bytes));
  }
  // Zero means different things in these two options: no overall limit here, but curl's built-in
  // default for the connect timeout.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  // Only the configured proxy is used; an empty proxy also disables the *_proxy variables.
  curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy ? options_.proxy->c_str() : "");
  if (options_.proxy && !options_.no_proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, options_.no_proxy.c_str());
  }
  const std::string ca_file = options_.ca_file ? options_.ca_file->string() : std::string();
  const std::string ca_dir = options_.ca_dir ? options_.ca_dir->string() : std::string();
  if (options_.ca_file)
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  if (options_.ca_dir)
    curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
  apply_platform_trust(h, options_.ca_file || options_.ca_dir);

  if (request.method == "HEAD") {
    // Changing only the method name would leave curl waiting for a body that a HEAD reply never
    // has.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    // Setting post fields further down makes curl choose POST; the explicit name keeps a PUT a
    // PUT.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  const bool with_body = !request.body.empty() || always_sends_body(request.method);
  if (with_body) {
    // The explicit size lets a body hold zero bytes. curl does not copy the data, so request.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    // Appending returns the list's head (a new one only for the first entry).
    if (curl_slist* head = curl_slist_append(list.get(), line.c_str()); head != nullptr) {
      // After the first entry head is the pointer the list already owns. Without the release,
      // reset would free the very list it is about to keep.
      static_cast<void>(list.release());
      list.reset(head);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header whose value is empty.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Nothing the caller did not ask for: no 100-continue round trip, no form content type.
  if (!has_header(request.headers, "Expect"))
    append("Expect:");
  // A name with a bare colon makes curl leave out a header it would add by itself, unlike the
  // "Name;" form, which sends it empty.
  if (with_body && !has_header(request.headers, "Content-Type"))
    append("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The receiver's own stop is tested first, as curl's code would otherwise turn it into a
    // general Other error.
    if (transfer.aborted) {
      return std::unexpected(HttpError(HttpError::Kind::Aborted, "aborted by the receiver"));
    }
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(
          HttpError(HttpError::Kind::TooLarge, too_large_text(options_.max_body_bytes)));
    }
    std::string message = curl_easy_strerror(code);
    // The buffer starts zeroed, so a first character other than zero means that curl added detail
    // for this failure.
    if (error_buffer[0] != '\0')
      message += std::string(": ") + error_buffer;
    return std::unexpected(HttpError(kind_of(code), std::move(message)));
  }
  // A finished exchange is a success whatever its status, 404 and 503 included; judging it is left
  // to the caller. The status is read here because on_write fetches it only for streamed bodies.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace ulvax
