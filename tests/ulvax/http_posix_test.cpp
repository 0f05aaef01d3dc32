/*
 * Checks the HTTP client on the wire: canned servers on the loopback address send fixed bytes and
 * record the requests they get. The tests compare those requests byte for byte where the format
 * matters, and look at the reply or the kind of error that comes back. Options such as timeouts,
 * proxy, hooks, size limit and redirects are set per client, so each test builds the client it
 * needs. A reply with an error status counts as success; errors are kept for exchanges that fail
 * or are cut short.
 */
#include "ulvax/http.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/canned_server.h"

namespace ulvax {
namespace {

using velmora::testing::CannedServer;

// Headers and body default to empty, so a plain GET needs just a method and a URL.
HttpRequest make(std::string method, std::string url, HttpHeaders headers = {},
                 std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Content-Length must stay equal to the length of "hello". The mixed-case names and the quoted
// ETag are there for the header lookups below.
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
  // Three spaces: one separates name and value, and the value's own two are kept. The header with
  // an empty value is likewise sent, not dropped.
  EXPECT_NE(request.find("\r\nX-Token:   spaced  value\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nX-Empty:\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Length: 7\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\npayload")) << request;
  // Nothing the caller did not ask for may be added for the sake of the body.
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  EXPECT_EQ(request.find("Content-Type:"), std::string::npos);
}

TEST(HttpClient, AnEmptyPutStillSendsAZeroLengthBody) {
  CannedServer server{std::string(kOk)};
  ASSERT_TRUE(HttpClient().send(make("PUT", server.url())).has_value());
  // Without a stated length a server could not tell an empty body from one still to come.
  EXPECT_NE(server.requests().at(0).find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpClient, GivesStatusHeadersCaseInsensitivelyAndBody) {
  CannedServer server{std::string(kOk)};
  const auto reply = HttpClient().send(make("GET", server.url()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  // Lookups ignore case, and a missing header gives nullopt, which differs from an empty value.
  EXPECT_EQ(reply->header("x-amz-thing"), "one");
  EXPECT_EQ(reply->header("etag"), "\"abc\"");
  EXPECT_EQ(reply->header("missing"), std::nullopt);
}

TEST(HttpClient, ErrorStatusesAreResponsesAndRedirectsAreNotFollowed) {
  // The redirect points at a port where nothing listens, so following it would turn this reply
  // into a connection error.
  CannedServer server{
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n"};
  const auto reply = HttpClient().send(make("GET", server.url()));
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header("location"), "http://127.0.0.1:9/elsewhere");
}

TEST(HttpClient, StreamsTheBodyWithTheStatusAndMayAbort) {
  // One mebibyte, to make the body large enough to arrive in pieces; the callback adds up their
  // sizes.
  const std::string big(1 << 20, 'z');
  CannedServer server{fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", big.size(), big)};
  size_t received = 0;
  const auto reply = HttpClient().send_streaming(
      make("GET", server.url()), [&](const HttpResponse& head, std::string_view chunk) {
        EXPECT_EQ(head.status, 200);
        received += chunk.size();
        return true;
      });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(received, big.size());
  // What went to the callback is not buffered a second time in the reply.
  EXPECT_TRUE(reply->body.empty());

  // Returning false from the callback ends the transfer, and the caller gets Aborted rather than a
  // partial success.
  const auto aborted = HttpClient().send_streaming(
      make("GET", server.url()), [](const HttpResponse&, std::string_view) { return false; });
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind(), HttpError::Kind::Aborted);
}

TEST(HttpClient, ReportsTransportFailuresByKind) {
  const auto refused = HttpClient().send(make("GET", "http://127.0.0.1:9/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HttpError::Kind::Connect);
  EXPECT_NE(refused.error().text().find("connect"), std::string::npos) << refused.error().text();

  // The server holds its answer for five seconds, far beyond the 200 ms allowed, so the timeout
  // has to end the request.
  CannedServer slow{std::string(kOk), std::chrono::seconds(5)};
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const auto timed_out = HttpClient(options).send(make("GET", slow.url()));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), HttpError::Kind::Timeout);

  // A server that answers in plain text before any handshake: not a TLS peer.
  CannedServer plain{std::string(kOk), {}, /*read_request=*/false};
  // A bound, so that a handshake that never completes fails the test instead of hanging it.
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
  for (const std::string& uri : {proxy.url(""), proxy.url("").substr(7)}) {
    HttpClientOptions options;
    options.proxy = uri;
    ASSERT_TRUE(HttpClient(options).send(make("GET", origin.url("/p"))).has_value()) << uri;
  }
  ASSERT_EQ(proxy.requests().size(), 2u);
  // A proxy is sent the full URL in the request line, where an origin server gets just the path.
  EXPECT_TRUE(proxy.requests()[1].starts_with("GET " + origin.url("/p") + " HTTP/1.1"));
  EXPECT_TRUE(origin.requests().empty());

  HttpClientOptions exempt;
  exempt.proxy = proxy.url("");
  // The exemption names the host without a port and still applies to the origin on its own port.
  exempt.no_proxy = "example.com,127.0.0.1";
  ASSERT_TRUE(HttpClient(exempt).send(make("GET", origin.url("/p"))).has_value());
  EXPECT_EQ(origin.requests().size(), 1u);
}

// Both hooks append to one list, so comparing it checks their order and that neither runs twice.
// The interim 100 reply must not reach the response hook, and a reply that is not HTTP leaves just
// the request entry.
TEST(HttpClient, ResponseHookRunsOnceTheHeadersAreIn) {
  struct Case {
    std::string reply;
    bool succeeds;
    std::vector<std::string> seen;  // after the request line
  };
  const std::vector<Case> cases{
      {std::string(kOk), true, {"response 200 ETag=\"abc\""}},
      // The body breaks off after the headers: the response is still seen.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: x\r\n\r\nhello",
       false,
       {"response 200 ETag=x"}},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       true,
       {"response 404 ETag="}},
      {"garbage", false, {}},
  };
  for (const Case& c : cases) {
    CannedServer server{c.reply};
    std::vector<std::string> seen;
    HttpClientOptions options;
    options.on_request = [&](const HttpRequest& r) { seen.push_back("request " + r.url); };
    options.on_response = [&](const HttpRequest&, const HttpResponse& head) {
      seen.push_back(
          fmt::format("response {} ETag={}", head.status, head.header("ETag").value_or("")));
      // The hook runs before any of the body has been stored, so it can rely on the status and
      // headers alone.
      EXPECT_TRUE(head.body.empty());
    };
    EXPECT_EQ(HttpClient(options).send(make("GET", server.url())).has_value(), c.succeeds)
        << c.reply;
    // The request hook runs in every case, whatever becomes of the reply.
    std::vector<std::string> expected{"request " + server.url()};
    expected.insert(expected.end(), c.seen.begin(), c.seen.end());
    EXPECT_EQ(seen, expected) << c.reply;
  }
}

TEST(HttpClient, BufferedBodiesBeyondTheLimitFailCleanly) {
  struct Case {
    std::string reply;
    bool fits;
  };
  const std::string ten(10, 'x');
  // The limit is 10 bytes and includes the tenth: a body of 10 fits, one of 11 does not. The
  // undeclared body has 20 bytes and shows that the limit holds for error statuses too. In the
  // chunked one the size "a" is hexadecimal for 10, which still fits, and the next chunk of 1 byte
  // goes over.
  const std::vector<Case> cases{
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + ten + "x", false},
      // No declared length: counted while it arrives.
      {"HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n" + ten + ten, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n" +
           ten + "\r\n1\r\nx\r\n0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    CannedServer server{c.reply};
    HttpClientOptions options;
    options.max_body_bytes = 10;
    const auto reply = HttpClient(options).send(make("GET", server.url()));
    if (c.fits) {
      ASSERT_TRUE(reply.has_value()) << reply.error().text();
      EXPECT_EQ(reply->body, ten);
      continue;
    }
    ASSERT_FALSE(reply.has_value()) << c.reply;
    EXPECT_EQ(reply.error().kind(), HttpError::Kind::TooLarge) << c.reply;
    // The message gives the configured limit, not the size that was received.
    EXPECT_EQ(reply.error().text(), "response body larger than 10 bytes");
  }
}

TEST(HttpClient, StalledPeersAndRedirectLoopsEndTheRequest) {
  {
    CannedServer silent{std::string(kOk), std::chrono::seconds(60)};
    HttpClientOptions options;
    // No overall timeout is set here. Less than one byte per second during a window of one second
    // is what ends the request, long before the server's 60 seconds are over, and it is reported
    // as a Timeout like any other.
    options.low_speed_bytes_per_second = 1;
    options.low_speed_window = std::chrono::seconds(1);
    const auto reply = HttpClient(options).send(make("GET", silent.url()));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), HttpError::Kind::Timeout) << reply.error().text();
  }
  // The relative Location leads back to this same server, so each request earns another redirect.
  CannedServer loop{"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"};
  HttpClientOptions options;
  options.follow_redirects = true;
  options.max_redirects = 3;
  const auto reply = HttpClient(options).send(make("GET", loop.url()));
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().text().find("redirect"), std::string::npos) << reply.error().text();
  // The first request plus the three redirects allowed make four; the redirect in the fourth reply
  // is the one refused.
  EXPECT_EQ(loop.requests().size(), 4u);
}

}  // namespace
}  // namespace ulvax
