// The one error type of the commands service protocol library, and its decoding from HTTP replies.
//
// The kind tells the caller what to do (only `Throttled` is retried, by the agent's client); the
// message carries the underlying text: the service's own message, the HTTP client's, the JSON
// reader's or writer's, or the signer's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::commands {

enum class ErrorKind : std::uint8_t {
  ClientException,
  ServerException,
  Http,
  Signing,
  Deserialization,
  Serialization,
  Network,
  Build,
  Throttled,
};

// "ClientException", "ServerException", "HttpError", "SigningError", "DeserializationError",
// "SerializationError", "NetworkError", "BuildError", "Throttled".
std::string_view kind_text(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  // Decodes a non-2xx reply: 429 is always `Throttled`; otherwise the JSON "__type" and
  // "message"/"Message" decide between `Throttled`, `ClientException`, `ServerException` and
  // `Http`. Texts copied from the body are cut to at most 512 bytes on a character boundary.
  static Error from_response(int status, std::string_view body);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "{kind text}: {message}"
  std::string text() const;
  // `Error { kind: Throttled, message: "Rate exceeded" }`
  std::string debug_string() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_;
};

}  // namespace velmora::commands
