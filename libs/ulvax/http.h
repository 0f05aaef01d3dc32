// The one blocking HTTP client of the agent, over libcurl.
//
// Every HTTP caller (instance metadata, commands service, object store, GitHub, the TLS check)
// goes through `HttpClient`. A client holds its options only; each `send` uses a fresh easy
// handle, so one client may be used from several threads at once. Redirects are not followed
// unless asked, proxies come only from the options (never from the process environment), and no
// failure is thrown: transport failures come back as `HttpError` values, HTTP statuses of any
// kind come back as responses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvax {

// Header names and values in the order given or received. Values are sent exactly as given
// (an empty value is sent as an empty header, not dropped).
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // any token; "HEAD" asks for no body
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when non-empty, and always (possibly empty) for POST, PUT and PATCH
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response only
  std::string body;     // empty when the body was streamed

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A transport failure: no complete HTTP response was received.
class HttpError {
 public:
  enum class Kind {
    Timeout,   // the overall or the connect time limit ran out
    Connect,   // name resolution or connection refused / unreachable (also of the proxy)
    Tls,       // handshake or certificate verification failed
    Aborted,   // the body callback asked to stop
    TooLarge,  // a buffered body would have exceeded `max_body_bytes`
    Other,
  };

  HttpError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // curl's own description, with its detail when it gave one.
  const std::string& text() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};          // whole request; 0 means no limit
  std::chrono::milliseconds connect_timeout{0};  // connection set-up; 0 means curl's default
  bool follow_redirects = false;
  long max_redirects = -1;  // with `follow_redirects`; -1 means no limit
  // A transfer that moves fewer than `low_speed_bytes_per_second` on average over
  // `low_speed_window` fails with `Timeout`, so a peer that stalls cannot hold a caller forever;
  // a zero window means no such limit.
  long low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_window{0};
  // A buffered body larger than this fails the request with `TooLarge` as soon as that is known
  // (from Content-Length, else while receiving); 0 means no limit. Streamed bodies are the
  // receiver's to bound.
  std::size_t max_body_bytes = 0;
  // "host:port" or "scheme://[user:pass@]host:port"; none means a direct connection.
  std::optional<std::string> proxy;
  // Comma-separated hosts (and domain suffixes) reached without the proxy; "*" for all.
  std::string no_proxy;
  std::optional<std::filesystem::path> ca_file;  // trust these CAs instead of the system's
  std::optional<std::filesystem::path> ca_dir;   // hashed CA directory, in addition
  // For wire logging, on the calling thread: `on_request` before each request is sent,
  // `on_response` as soon as the status and headers of a response are in (before its body, so a
  // body that fails later still leaves the record), once per final or redirect response. A
  // failure before any response header calls no `on_response`.
  std::function<void(const HttpRequest&)> on_request;
  std::function<void(const HttpRequest&, const HttpResponse& head)> on_response;
};

// Receives the body in chunks as it arrives. `head` holds the status and headers (its body is
// empty). Returning false aborts the transfer with `HttpError::Kind::Aborted`.
using BodyCallback = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

// The proxy URL to use for a configured proxy URI: one without a scheme is an HTTP proxy. Fails
// with the reason when the URI cannot be parsed or names a scheme curl cannot proxy through
// (http, https, socks4, socks4a, socks5, socks5h are accepted).
std::expected<std::string, std::string> proxy_url(std::string_view uri);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Sends the request and buffers the whole response.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // Sends the request and hands the body to `on_body` instead of buffering it; the returned
  // response has an empty body.
  std::expected<HttpResponse, HttpError> send_streaming(const HttpRequest& request,
                                                        const BodyCallback& on_body) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace ulvax
