/*
 * Sets up an object storage client from the agent's credentials, configuration and environment,
 * and streams objects into local files. `create` settles region, credentials, HTTP options,
 * endpoint and wire log in one library configuration, which it then moves into the client.
 * `download_to_file` passes the library a sink that gathers the body in a buffer and writes it out
 * whenever that is full. Problems with proxy, CA bundle or wire log are logged and skipped, while
 * credential file, transfer and write failures are returned as errors.
 */
#include "ulvax_clients/bluvo_client.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "system/progress.h"
#include "system/secure_files.h"
#include "ulvax_clients/tls_check.h"
#include "ulvax_clients/wire_log.h"

namespace velmora::ulvax_clients {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMetadataIpv4 = "169.254.169.254";
constexpr std::string_view kMetadataIpv6 = "[fd00:5a17::254]";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

std::string no_proxy_list() {
  std::string list = fmt::format("{},{}", kMetadataIpv4, kMetadataIpv6);
  if (auto endpoint = env("ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT")) {
    std::string host = *endpoint;
    if (const std::size_t p = host.find("://"); p != std::string::npos) {
      host.erase(0, p + 3);
    }
    while (!host.empty() && host.back() == '/') {
      host.pop_back();
    }
    list += "," + host;
  }
  return list;
}

// Strips every quote at both ends, so "\"abc\"" gives "abc"; text made only of quotes gives an
// empty string.
std::string strip_quotes(std::string s) {
  const std::size_t a = s.find_first_not_of('"');
  if (a == std::string::npos) {
    return {};
  }
  return s.substr(a, s.find_last_not_of('"') - a + 1);
}

std::string location_of(const std::string& bucket, const std::string& key,
                        const std::optional<std::string>& version) {
  return version ? fmt::format("bluvo://{}/{} (version {})", bucket, key, *version)
                 : fmt::format("bluvo://{}/{}", bucket, key);
}

// A service error is described by its code, its message or both. Other kinds, and service errors
// with neither, fall back to the library's own text plus its debug string.
std::string detail_of(const ulvax::bluvo::GetObjectError& e) {
  if (e.kind() == ulvax::bluvo::GetObjectError::Kind::Service) {
    if (e.code() && e.message()) {
      return fmt::format("{}: {}", *e.code(), *e.message());
    }
    if (e.code()) {
      return *e.code();
    }
    if (e.message()) {
      return *e.message();
    }
  }
  return fmt::format("{} ({})", e.text(), e.debug_string());
}

// The region in the credentials wins, then the two variables in this order. A variable set to an
// empty value counts as unset, and the result is empty when no source has one.
std::string region_for(const Credentials& credentials) {
  if (!credentials.region.empty()) {
    return credentials.region;
  }
  for (const char* name : {"ULVAX_REGION", "ULVAX_DEFAULT_REGION"}) {
    if (auto v = env(name); v && !v->empty()) {
      return *v;
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> BluvoClientConfig::resolve_endpoint(const std::string& region) const {
  // The override is tested first, so it also wins when `use_fips` is set.
  if (endpoint_override) {
    logging::debug(fmt::format("Using Bluvo override endpoint {}", *endpoint_override));
    return endpoint_override;
  }
  if (use_fips) {
    logging::debug("Using FIPS endpoint");
    return fmt::format("https://bluvo-fips.{}.ulvaxapis.com", region);
  }
  return std::nullopt;
}

std::optional<ulvax::HttpClientOptions> build_custom_http_client(
    const std::optional<std::string>& ca_directory, const std::optional<std::string>& proxy_uri) {
  std::optional<std::string> extra_cas;
  if (ca_directory) {
    extra_cas = load_ca_directory(*ca_directory);
  }
  std::optional<std::string> proxy;
  if (proxy_uri) {
    if (auto url = ulvax::proxy_url(*proxy_uri)) {
      proxy = std::move(*url);
    } else {
      // An invalid proxy is dropped, not fatal: the options are then built as if none had been
      // configured.
      logging::warn(fmt::format("Invalid proxy_uri '{}' for Bluvo client, ignoring: {}", *proxy_uri,
                                url.error()));
    }
  }
  if (!extra_cas && !proxy) {
    return std::nullopt;
  }
  ulvax::HttpClientOptions options;
  if (proxy) {
    options.proxy = proxy;
    options.no_proxy = no_proxy_list();
  }
  if (extra_cas) {
    auto bundle = trust_bundle_with(*extra_cas);
    if (bundle) {
      options.ca_file = *bundle;
    } else {
      logging::warn(fmt::format("Failed to build TLS context from ULVAX_SSL_CA_DIRECTORY: {}",
                                bundle.error()));
    }
  }
  return options;
}

std::expected<std::unique_ptr<BluvoClient>, BluvoClientError> BluvoClient::create(
    Credentials credentials, BluvoClientConfig config, system::Clock& clock) {
  const std::string region = region_for(credentials);
  ulvax::bluvo::ClientConfig lib;
  lib.region = region;
  // Only the address is stored, so the clock has to outlive the client's use of it.
  lib.clock = &clock;
  if (const auto* user = std::get_if<CredentialMode::IamUser>(&credentials.mode.value)) {
    lib.credentials = std::make_shared<ulvax::StaticCredentialsProvider>(ulvax::Credentials{
        user->access_key_id, user->secret_access_key, std::nullopt, std::nullopt, "velmora-bluvo"});
  } else if (const auto* session =
                 std::get_if<CredentialMode::IamSession>(&credentials.mode.value)) {
    std::error_code ec;
    (void)fs::status(session->credentials_file, ec);
    // Checked here so that a missing file fails `create` instead of surfacing at a later request.
    if (ec || !fs::exists(session->credentials_file, ec)) {
      return std::unexpected(BluvoClientError::io(fmt::format(
          "IamSession credentials file not found: {}", session->credentials_file.string())));
    }
    lib.credentials = std::make_shared<FileCredentialProvider>(session->credentials_file);
  } else {
    lib.credentials = ulvax::default_credentials_chain();
  }
  if (auto options = build_custom_http_client(env("ULVAX_SSL_CA_DIRECTORY"), config.proxy_uri)) {
    lib.http = std::move(*options);
  }
  lib.endpoint = config.resolve_endpoint(region);
  // The interceptor has to be installed after `lib.http` is assigned above, as that assignment
  // would replace it, and before `lib` is moved into the client.
  if (config.wire_log_dir) {
    auto wire = WireLogInterceptor::create(*config.wire_log_dir, config.program_name);
    if (!wire) {
      logging::warn(fmt::format("Failed to open Bluvo wire log (log_ulvax_wire); disabling: {}",
                                wire.error().message()));
    } else {
      logging::info(
          fmt::format("log_ulvax_wire enabled: Bluvo wire logs -> {}", (*wire)->path().string()));
      WireLogInterceptor::install(*wire, lib.http);
    }
  }
  // `std::make_unique` cannot reach the private constructor, hence the plain `new`.
  return std::unique_ptr<BluvoClient>(new BluvoClient(
      std::move(credentials), region, std::make_unique<ulvax::bluvo::Client>(std::move(lib))));
}

std::expected<std::optional<std::string>, BluvoClientError> BluvoClient::download_to_file(
    const std::string& bucket, const std::string& key, const std::optional<std::string>& version,
    const fs::path& destination) const {
  logging::info(
      fmt::format("Downloading artifact bundle from bucket '{}' and key '{}', version '{}'", bucket,
                  key, version.value_or("none")));
  std::optional<system::SecureFile> file;
  std::optional<std::error_code> write_error;
  std::vector<char> buffer;
  std::size_t filled = 0;

  // Creates the file and allocates the buffer on first use, so a request that fails before any
  // body arrives leaves no file behind. The lambdas answer only true or false; the cause of a
  // failure is kept in `write_error`.
  const auto open_file = [&]() -> bool {
    if (file) {
      return true;
    }
    auto created = system::create_file_secure(destination);
    if (!created) {
      write_error = created.error();
      return false;
    }
    file = std::move(*created);
    buffer.resize(kDownloadBufferBytes);
    return true;
  };
  const auto flush = [&]() -> bool {
    if (filled == 0) {
      return true;
    }
    auto w = file->write_all(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(buffer.data()), filled));
    // Reset before the result is checked, so the same bytes are never written twice, even after a
    // failed write.
    filled = 0;
    if (!w) {
      write_error = w.error();
      return false;
    }
    return true;
  };
  std::uint64_t received = 0;
  const auto sink = [&](std::string_view chunk) -> bool {
    if (!open_file()) {
      return false;
    }
    // Progress counts bytes as they arrive, which may be ahead of what has been written to the
    // file.
    received += chunk.size();
    system::report_progress({system::ProgressUnit::Bytes, received, std::nullopt, {}});
    while (!chunk.empty()) {
      // A chunk may straddle the buffer's end. With 1,048,000 bytes held and a chunk of 1,000, 576
      // bytes fill the buffer, it is flushed, and the other 424 start the next round. A full
      // buffer is flushed at once, so `n` is at least 1 and the loop moves on.
      const std::size_t n = std::min(chunk.size(), buffer.size() - filled);
      std::copy_n(chunk.data(), n, buffer.data() + filled);
      filled += n;
      chunk.remove_prefix(n);
      if (filled == buffer.size() && !flush()) {
        return false;
      }
    }
    return true;
  };

  auto result = client_->get_object({bucket, key, version}, sink);
  if (!result && !write_error && file) {
    // Keep what arrived: the caller removes the partial file.
    (void)flush();
  }
  // Tested before `result`, so that a local write failure is reported as an Io error with its own
  // cause, even when the transfer failed too. This includes a failure of the flush just above.
  if (write_error) {
    return std::unexpected(BluvoClientError::io(
        fmt::format("Failed to write {}: {}", destination.string(), write_error->message())));
  }
  if (!result) {
    return std::unexpected(BluvoClientError::other(fmt::format("Bluvo GetObject failed for {}: {}",
                                                               location_of(bucket, key, version),
                                                               detail_of(result.error()))));
  }
  // For an empty object the sink may never have run, so the file is created here. The flush writes
  // the last, partly filled buffer. Either one failing has set `write_error`, which makes the
  // dereference below valid.
  if (!open_file() || !flush()) {
    return std::unexpected(BluvoClientError::io(
        fmt::format("Failed to write {}: {}", destination.string(), write_error->message())));
  }
  // Closed explicitly because an error that shows up only at closing must still fail the download.
  if (auto closed = file->close(); !closed) {
    return std::unexpected(BluvoClientError::io(
        fmt::format("Failed to write {}: {}", destination.string(), closed.error().message())));
  }
  logging::info(fmt::format("Download complete from bucket '{}' and key '{}'", bucket, key));
  // A missing entity tag is still a success: the caller gets an empty optional, not an error.
  if (!result->etag) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(strip_quotes(*result->etag));
}

}  // namespace velmora::ulvax_clients
