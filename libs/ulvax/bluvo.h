// The object-store client: GetObject, path-style, signed for "bluvo".
//
// Requests go to "{endpoint}/{bucket}/{key}[?versionId=]" (the bucket is always in the path).
// The endpoint is the configured one, else the environment's ULVAX_ENDPOINT_URL_BLUVO, else
// ULVAX_ENDPOINT_URL, else "https://bluvo.{region}.ulvaxapis.com". A request is tried up to three
// times, with jittered exponential back-off on the given clock, after transport failures that
// happen before any body byte reached the caller, 5xx replies and throttling codes. Service
// errors are read from the XML reply `<Error><Code/><Message/></Error>`. One client may be used
// by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "system/clock.h"
#include "ulvax/credentials.h"
#include "ulvax/http.h"

namespace ulvax::bluvo {

struct ClientConfig {
  std::string region;
  std::optional<std::string> endpoint;  // explicit endpoint URL, before the environment's
  std::shared_ptr<CredentialsProvider> credentials;
  HttpClientOptions http;                   // trust store, proxy and the request/response hooks
  velmora::system::Clock* clock = nullptr;  // back-off waits; the system clock when null
  int max_attempts = 3;
};

struct GetObjectRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
};

struct GetObjectOutput {
  std::optional<std::string> etag;  // as sent, quotes included
};

class GetObjectError {
 public:
  enum class Kind { Service, Transport, Credentials, Body };

  static GetObjectError service(long status, std::optional<std::string> code,
                                std::optional<std::string> message);
  static GetObjectError other(Kind kind, std::string text);

  Kind kind() const { return kind_; }
  long status() const { return status_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  // "service error" for a service reply; the failure's own text otherwise.
  std::string text() const;
  // `GetObjectError { kind: Service, status: 404, code: "NoSuchKey", message: "..." }`
  std::string debug_string() const;

 private:
  Kind kind_ = Kind::Transport;
  long status_ = 0;
  std::optional<std::string> code_;
  std::optional<std::string> message_;
  std::string text_;
};

// Receives the object's body in order; returning false stops the download.
using ObjectSink = std::function<bool(std::string_view chunk)>;

class Client {
 public:
  explicit Client(ClientConfig config);

  std::expected<GetObjectOutput, GetObjectError> get_object(const GetObjectRequest& request,
                                                            const ObjectSink& sink) const;

  // The endpoint requests go to, without a trailing slash.
  std::string endpoint() const;

 private:
  ClientConfig config_;
  HttpClient http_;
};

// "https://bluvo.{region}.{domain}", the domain "ulvaxapis.com.cn" for "cn-" regions.
std::string default_endpoint(std::string_view region);

}  // namespace ulvax::bluvo
