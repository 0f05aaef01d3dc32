/*
 * Fetches one object with a signed GET, streams its bytes to the caller's sink and turns every
 * outcome into an ETag or a GetObjectError. get_object drives it all: it builds the URL once, then
 * for each attempt asks for credentials, signs, sends and classifies the reply. Bytes of error
 * replies are gathered apart, so the sink sees only data of a 2xx reply. Whether to try again
 * rests on is_retryable for service replies, and on whether the sink was already called for
 * transport failures.
 */
#include "ulvax/bluvo.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "ulvax/sigv4.h"

namespace ulvax::bluvo {
namespace {

constexpr std::chrono::milliseconds kBaseDelay{100};
constexpr std::chrono::milliseconds kMaxDelay{20000};

// An empty variable counts as unset, so endpoint() moves on to its next source.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  return std::string(v);
}

// get_object puts its own "/" before the bucket, so all trailing slashes go: "host//" becomes
// "host".
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

// The key keeps its "/" separators; every other byte is encoded once.
std::string encode_key(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // For the last segment slash is npos and substr clamps the huge length to what is left. Empty
    // segments survive, so "a//b" keeps both slashes.
    const std::size_t slash = key.find('/', start);
    out += sigv4::uri_encode(key.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    out += '/';
    start = slash + 1;
  }
}

// A plain text search, not an XML parse: the opening tag must match exactly, without attributes,
// and entities stay encoded. In "<Code>SlowDown</Code>" a is 0, b is 14 and the tag is 6 long,
// which leaves 8 characters.
std::optional<std::string> xml_element(std::string_view body, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t a = body.find(open);
  if (a == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t b = body.find(close, a + open.size());
  if (b == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(body.substr(a + open.size(), b - a - open.size()));
}

bool is_throttling(const std::optional<std::string>& code) {
  static constexpr std::string_view kCodes[] = {
      "Throttling",           "ThrottlingException",      "SlowDown",
      "RequestLimitExceeded", "TooManyRequestsException", "RequestThrottled"};
  return code && std::find(std::begin(kCodes), std::end(kCodes), *code) != std::end(kCodes);
}

// get_object asks this only about service replies; it handles transport failures itself because
// they also depend on body_started. A 404 with "NoSuchKey" is final, while a 400 with "SlowDown"
// is tried again because of its code.
bool is_retryable(const GetObjectError& e) {
  switch (e.kind()) {
    case GetObjectError::Kind::Transport:
      return true;
    case GetObjectError::Kind::Service:
      return e.status() >= 500 || e.status() == 429 || is_throttling(e.code());
    default:
      return false;
  }
}

// Picks a uniform wait between zero and a doubling cap, so clients that failed together spread
// out. The cap is 200 ms for attempt 1, 400 ms for attempt 2, and from attempt 8 on (100 * 256 =
// 25600) it stays at kMaxDelay. Limiting the shift to 10 keeps the product from overflowing.
std::chrono::milliseconds backoff(int attempt) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::chrono::milliseconds cap =
      std::min<std::chrono::milliseconds>(kMaxDelay, kBaseDelay * (1LL << std::min(attempt, 10)));
  std::uniform_int_distribution<long long> dist(0, cap.count());
  return std::chrono::milliseconds(dist(rng));
}

std::string_view kind_name(GetObjectError::Kind k) {
  switch (k) {
    case GetObjectError::Kind::Service:
      return "Service";
    case GetObjectError::Kind::Transport:
      return "Transport";
    case GetObjectError::Kind::Credentials:
      return "Credentials";
    case GetObjectError::Kind::Body:
      return "Body";
  }
  return "Unknown";
}

std::string quoted_or_none(const std::optional<std::string>& s) {
  return s ? fmt::format("\"{}\"", *s) : std::string("None");
}

}  // namespace

GetObjectError GetObjectError::service(long status, std::optional<std::string> code,
                                       std::optional<std::string> message) {
  GetObjectError e;
  e.kind_ = Kind::Service;
  e.status_ = status;
  e.code_ = std::move(code);
  e.message_ = std::move(message);
  e.text_ = "service error";
  return e;
}

GetObjectError GetObjectError::other(Kind kind, std::string text) {
  GetObjectError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

std::string GetObjectError::text() const {
  return text_;
}

std::string GetObjectError::debug_string() const {
  if (kind_ == Kind::Service) {
    return fmt::format("GetObjectError {{ kind: Service, status: {}, code: {}, message: {} }}",
                       status_, quoted_or_none(code_), quoted_or_none(message_));
  }
  return fmt::format("GetObjectError {{ kind: {}, text: \"{}\" }}", kind_name(kind_), text_);
}

std::string default_endpoint(std::string_view region) {
  const std::string_view domain = region.starts_with("cn-") ? "ulvaxapis.com.cn" : "ulvaxapis.com";
  return fmt::format("https://bluvo.{}.{}", region, domain);
}

// http_ reads config_.http because the parameter is already moved from; this relies on config_
// being declared before http_.
Client::Client(ClientConfig config) : config_(std::move(config)), http_(config_.http) {}

// The environment is read on each call, so a changed variable takes effect with the next
// get_object.
std::string Client::endpoint() const {
  if (config_.endpoint) {
    return trim_slashes(*config_.endpoint);
  }
  if (auto e = env("ULVAX_ENDPOINT_URL_BLUVO")) {
    return trim_slashes(*e);
  }
  if (auto e = env("ULVAX_ENDPOINT_URL")) {
    return trim_slashes(*e);
  }
  return default_endpoint(config_.region);
}

std::expected<GetObjectOutput, GetObjectError> Client::get_object(const GetObjectRequest& request,
                                                                  const ObjectSink& sink) const {
  velmora::system::Clock& clock =
      config_.clock != nullptr ? *config_.clock : velmora::system::system_clock();
  std::string url = fmt::format("{}/{}/{}", endpoint(), sigv4::uri_encode(request.bucket),
                                encode_key(request.key));
  if (request.version_id) {
    url += "?versionId=" + sigv4::uri_encode(*request.version_id);
  }
  // At least one attempt must run, even for a zero or negative setting, because the final return
  // dereferences last.
  const int attempts = std::max(1, config_.max_attempts);
  std::optional<GetObjectError> last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      clock.sleep_for(backoff(attempt));
    }
    if (!config_.credentials) {
      return std::unexpected(
          GetObjectError::other(GetObjectError::Kind::Credentials, "no credentials provider"));
    }
    // Credentials and signature are made anew for each attempt, so a retry after a long wait
    // carries a current signing time. A failure here ends the call without a retry.
    auto creds = config_.credentials->provide_credentials();
    if (!creds) {
      return std::unexpected(GetObjectError::other(
          GetObjectError::Kind::Credentials,
          fmt::format("failed to load credentials: {}", creds.error().text())));
    }
    HttpRequest http_request{"GET", url, {}, {}};
    auto signed_headers = sigv4::sign({"GET", url, http_request.headers, sigv4::sha256_hex("")},
                                      {config_.region, "bluvo", *creds, clock.wall_now()});
    if (!signed_headers) {
      return std::unexpected(GetObjectError::other(
          GetObjectError::Kind::Credentials,
          fmt::format("failed to sign request: {}", signed_headers.error().text())));
    }
    for (auto& header : *signed_headers) {
      http_request.headers.push_back(std::move(header));
    }

    // These start fresh on each attempt, so one reply's error text cannot mix with the next one's.
    bool body_started = false;
    bool sink_stopped = false;
    std::string error_body;
    auto response =
        http_.send_streaming(http_request, [&](const HttpResponse& head, std::string_view chunk) {
          if (head.status < 200 || head.status > 299) {
            // Error replies are small XML documents; bound them anyway.
            if (error_body.size() < (1 << 20)) {
              error_body.append(chunk);
            }
            // Going on even past the size limit lets the transfer finish, so the caller gets the
            // status and not an abort.
            return true;
          }
          body_started = true;
          if (!sink(chunk)) {
            sink_stopped = true;
            return false;
          }
          return true;
        });
    if (!response) {
      // A sink that returns false also makes the transfer fail, so this test comes first to report
      // Body and not Transport.
      if (sink_stopped) {
        return std::unexpected(
            GetObjectError::other(GetObjectError::Kind::Body, "download stopped by the writer"));
      }
      last = GetObjectError::other(GetObjectError::Kind::Transport, response.error().text());
      // The sink already holds part of the object; another attempt would start from the first byte
      // and hand it over twice.
      if (body_started) {
        return std::unexpected(*last);
      }
      continue;
    }
    if (response->status >= 200 && response->status <= 299) {
      return GetObjectOutput{response->header("ETag")};
    }
    // Any status outside 2xx lands here, including a redirect that was not followed.
    last = GetObjectError::service(response->status, xml_element(error_body, "Code"),
                                   xml_element(error_body, "Message"));
    if (!is_retryable(*last)) {
      return std::unexpected(*last);
    }
  }
  return std::unexpected(*last);
}

}  // namespace ulvax::bluvo
