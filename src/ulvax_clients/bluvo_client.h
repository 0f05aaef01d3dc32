// Downloads application revisions and agent updates from Bluvo object storage to local files.
//
// A client is bound to the agent's identity (credentials per mode), resolves its endpoint
// (configured override, FIPS endpoint, or the library's environment sources and defaults),
// trusts the extra CAs of ULVAX_SSL_CA_DIRECTORY, goes through the configured proxy (never for
// the instance metadata addresses) and, when asked, writes the wire log. The body is streamed
// to an owner-only file through one 1 MiB buffer, whatever the object's size. A download blocks
// the calling thread; one client is used by one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "system/clock.h"
#include "ulvax/bluvo.h"
#include "ulvax/http.h"
#include "ulvax_clients/credentials.h"

namespace velmora::ulvax_clients {

// A write per MiB costs nothing measurable against the transfer; a larger buffer only adds its
// size to the agent's resident memory for the whole download.
inline constexpr std::size_t kDownloadBufferBytes = 1048576;

struct BluvoClientConfig {
  std::optional<std::string> endpoint_override;       // "bluvo_endpoint_override"
  std::optional<std::string> proxy_uri;               // "proxy_uri"
  std::optional<std::filesystem::path> wire_log_dir;  // the log directory with "log_ulvax_wire"
  std::string program_name = "velmora-agent";
  bool use_fips = false;

  // The override, else the FIPS endpoint with `use_fips`, else none (the library decides).
  std::optional<std::string> resolve_endpoint(const std::string& region) const;
};

class BluvoClientError {
 public:
  enum class Kind { Io, Other };

  static BluvoClientError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static BluvoClientError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  BluvoClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A client bound to an identity.
class UlvaxClient {
 public:
  virtual ~UlvaxClient() = default;
  virtual const Credentials& credentials() const = 0;
  virtual const std::string& region() const = 0;
};

// HTTP options with the extra trust store and proxy, or none when the library's defaults apply.
// `ca_directory` is the value of ULVAX_SSL_CA_DIRECTORY when set.
std::optional<ulvax::HttpClientOptions> build_custom_http_client(
    const std::optional<std::string>& ca_directory, const std::optional<std::string>& proxy_uri);

class BluvoClient final : public UlvaxClient {
 public:
  // Fails only when the session credentials file of an IamSession identity is missing.
  static std::expected<std::unique_ptr<BluvoClient>, BluvoClientError> create(
      Credentials credentials, BluvoClientConfig config,
      system::Clock& clock = system::system_clock());

  // The object's entity tag without its surrounding quotes (none when the reply has none).
  // A failure after the destination was created leaves the partial file for the caller.
  std::expected<std::optional<std::string>, BluvoClientError> download_to_file(
      const std::string& bucket, const std::string& key, const std::optional<std::string>& version,
      const std::filesystem::path& destination) const;

  const Credentials& credentials() const override { return credentials_; }
  const std::string& region() const override { return region_; }
  std::string endpoint() const { return client_->endpoint(); }

 private:
  BluvoClient(Credentials credentials, std::string region, std::unique_ptr<ulvax::bluvo::Client> c)
      : credentials_(std::move(credentials)), region_(std::move(region)), client_(std::move(c)) {}

  Credentials credentials_;
  std::string region_;
  std::unique_ptr<ulvax::bluvo::Client> client_;
};

}  // namespace velmora::ulvax_clients
