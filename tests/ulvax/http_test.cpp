/*
 * Exercises HttpClient over real loopback sockets: a small in-process server takes one connection
 * at a time, keeps the raw bytes it read and sends back a canned reply, so the tests can check
 * both the exact request on the wire and the parsed result. The server thread and the test thread
 * share the list of requests under a mutex. A request is recorded before its reply goes out, so a
 * test that has received the reply can read the list at once, without waiting.
 */
#include "ulvax/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace ulvax {
namespace {

// A loopback server that records each raw request and answers every one with a fixed reply
// (optionally after holding the connection for a while).
class CannedServer {
 public:
  explicit CannedServer(std::string reply, std::chrono::milliseconds delay = {},
                        bool read_request = true)
      : reply_(std::move(reply)), delay_(delay), read_request_(read_request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket was bound with port 0, so the kernel chose a free port; getsockname has written
    // it back into addr, in network byte order.
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket at once. A client may connect before
    // the first accept, since the socket is already listening.
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // The flag goes up first so that serve() leaves its delay loop; shutting down the listening
    // socket then wakes a blocked accept. The join has to finish before the members that the
    // thread uses are destroyed.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Returns a copy made under the lock, so the caller can examine it while the server thread goes
  // on appending.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Runs on thread_ and handles one request per connection; a second client waits in the listen
  // backlog until the first is done.
  void serve() {
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0)
        return;
      std::string request;
      char buffer[4096];
      // npos means that the end of the headers has not been seen yet; after that, wanted is the
      // full size of the request in bytes.
      size_t wanted = std::string::npos;
      // With read_request_ false the loop is skipped: an empty string is recorded and the reply is
      // sent without waiting for the client to say anything.
      while (read_request_ && (wanted == std::string::npos || request.size() < wanted)) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
          break;
        request.append(buffer, static_cast<size_t>(n));
        const auto head_end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && head_end != std::string::npos) {
          size_t length = 0;
          const auto at = request.find("Content-Length: ");
          // A match beyond head_end would be body text, not a header. The 16 is the length of
          // "Content-Length: ", and stoul stops at the carriage return after the digits.
          if (at != std::string::npos && at < head_end)
            length = std::stoul(request.substr(at + 16));
          // The 4 covers the blank line after the headers: with head_end at 100 and a length of 7,
          // reading goes on until 111 bytes have arrived.
          wanted = head_end + 4 + length;
        }
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const auto until = std::chrono::steady_clock::now() + delay_;
      // Waits in steps of 10 ms rather than in one long sleep, so that the destructor need not sit
      // out a delay of several seconds.
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string reply_;
  std::chrono::milliseconds delay_;
  bool read_request_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor while the server thread reads it, hence atomic.
  std::atomic<bool> stop_ = false;
  // Guards requests_; mutable so that the const accessor can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

HttpRequest make(std::string method, std::string url, HttpHeaders headers = {},
                 std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The length matches the five bytes of "hello", and "Connection: close" agrees with a server that
// closes after each reply.
constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Amz-Thing: one\r\nETag: \"abc\"\r\n"
    "Connection: close\r\n\r\nhello";

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  CannedServer server{std::string(kOk)};
  const auto reply = HttpClient().send(make(
      "PUT", server.url("/a/b?x=1"), {{"X-Token", "  spaced  value"}, {"X-Empty", ""}}, "payload"));
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  const std::string request = server.requests().at(0);
  EXPECT_TRUE(request.starts_with("PUT /a/b?x=1 HTTP/1.1\r\n")) << request;
  // Three spaces follow the colon: one is the separator and two belong to the value, which must
  // not be trimmed or collapsed.
  EXPECT_NE(request.find("\r\nX-Token:   spaced  value\r\n"), std::string::npos) << request;
  // A header with an empty value is still sent, with nothing after the colon.
  EXPECT_NE(request.find("\r\nX-Empty:\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Length: 7\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\npayload")) << request;
  // The caller gave neither of these two headers, so the client must not add them on its own.
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  EXPECT_EQ(request.find("Content-Type:"), std::string::npos);
}

TEST(HttpClient, AnEmptyPutStillSendsAZeroLengthBody) {
  CannedServer server{std::string(kOk)};
  ASSERT_TRUE(HttpClient().send(make("PUT", server.url())).has_value());
  EXPECT_NE(server.requests().at(0).find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpClient, GivesStatusHeadersCaseInsensitivelyAndBody) {
  CannedServer server{std::string(kOk)};
  const auto reply = HttpClient().send(make("GET", server.url()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_EQ(reply->header("x-amz-thing"), "one");
  EXPECT_EQ(reply->header("etag"), "\"abc\"");
  // An absent header is nullopt, which keeps it distinct from one that is present but empty.
  EXPECT_EQ(reply->header("missing"), std::nullopt);
}

TEST(HttpClient, ErrorStatusesAreResponsesAndRedirectsAreNotFollowed) {
  // Following this redirect would mean connecting to port 9; getting the 302 and its Location back
  // shows that no such attempt was made.
  CannedServer server{
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n"};
  const auto reply = HttpClient().send(make("GET", server.url()));
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header("location"), "http://127.0.0.1:9/elsewhere");
}

TEST(HttpClient, StreamsTheBodyWithTheStatusAndMayAbort) {
  const std::string big(1 << 20, 'z');
  CannedServer server{fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", big.size(), big)};
  size_t received = 0;
  // The callback adds up chunk sizes, so the check holds however the megabyte is split on its way.
  const auto reply = HttpClient().send_streaming(
      make("GET", server.url()), [&](const HttpResponse& head, std::string_view chunk) {
        EXPECT_EQ(head.status, 200);
        received += chunk.size();
        return true;
      });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(received, big.size());
  // A streamed body goes to the callback only and is not also collected in the response.
  EXPECT_TRUE(reply->body.empty());

  // Returning false ends the transfer and turns the result into an error, not a shortened
  // response. The server may still be sending at that moment; MSG_NOSIGNAL makes its send fail
  // instead of raising SIGPIPE in the test process.
  const auto aborted = HttpClient().send_streaming(
      make("GET", server.url()), [](const HttpResponse&, std::string_view) { return false; });
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind(), HttpError::Kind::Aborted);
}

TEST(HttpClient, ReportsTransportFailuresByKind) {
  // Relies on nothing listening on loopback port 9.
  const auto refused = HttpClient().send(make("GET", "http://127.0.0.1:9/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HttpError::Kind::Connect);
  EXPECT_NE(refused.error().text().find("connect"), std::string::npos) << refused.error().text();

  // The 5 s delay is far beyond the 200 ms timeout, so the timeout comes first even on a loaded
  // machine.
  CannedServer slow{std::string(kOk), std::chrono::seconds(5)};
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const auto timed_out = HttpClient(options).send(make("GET", slow.url()));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), HttpError::Kind::Timeout);

  // A server that answers in plain text before any handshake: not a TLS peer.
  CannedServer plain{std::string(kOk), {}, /*read_request=*/false};
  // Bounds the wait should the handshake stall; the result would then be a Timeout, and the kind
  // check below would fail.
  HttpClientOptions bounded;
  bounded.timeout = std::chrono::seconds(5);
  const auto tls =
      HttpClient(bounded).send(make("GET", "https://127.0.0.1:" + plain.url("").substr(17)));
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().kind(), HttpError::Kind::Tls) << tls.error().text();
}

TEST(HttpClient, GoesThroughTheProxyUnlessTheHostIsExempt) {
  CannedServer proxy{std::string(kOk)};
  CannedServer origin{std::string(kOk)};
  // The proxy is given once as a URL and once as bare host:port, and both forms must be accepted.
  for (const std::string& uri : {proxy.url(""), proxy.url("").substr(7)}) {
    HttpClientOptions options;
    options.proxy = uri;
    ASSERT_TRUE(HttpClient(options).send(make("GET", origin.url("/p"))).has_value()) << uri;
  }
  ASSERT_EQ(proxy.requests().size(), 2u);
  // A request sent through an HTTP proxy carries the whole URL in its request line, where a direct
  // one has only the path.
  EXPECT_TRUE(proxy.requests()[1].starts_with("GET " + origin.url("/p") + " HTTP/1.1"));
  EXPECT_TRUE(origin.requests().empty());

  HttpClientOptions exempt;
  exempt.proxy = proxy.url("");
  // The entry has no port, yet it exempts the origin on whatever port it was given.
  exempt.no_proxy = "example.com,127.0.0.1";
  ASSERT_TRUE(HttpClient(exempt).send(make("GET", origin.url("/p"))).has_value());
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST(HttpClient, HooksSeeEveryRequestAndOutcome) {
  CannedServer server{std::string(kOk)};
  std::vector<std::string> seen;
  HttpClientOptions options;
  options.on_request = [&](const HttpRequest& r) { seen.push_back("request " + r.url); };
  options.on_response = [&](const HttpRequest&, const std::expected<HttpResponse, HttpError>& r) {
    seen.push_back(r ? fmt::format("response {} {}", r->status, r->body) : "failure");
  };
  const HttpClient client(options);
  ASSERT_TRUE(client.send(make("GET", server.url())).has_value());
  ASSERT_FALSE(client.send(make("GET", "http://127.0.0.1:9/")).has_value());
  // The order matters: each request hook runs before the response hook of the same send, and a
  // failed connection reaches the response hook too, as an error.
  EXPECT_EQ(seen, (std::vector<std::string>{"request " + server.url(), "response 200 hello",
                                            "request http://127.0.0.1:9/", "failure"}));
}

}  // namespace
}  // namespace ulvax
