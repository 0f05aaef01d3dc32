// Signing credentials and the providers that produce them.
//
// A `Credentials` record is what the version-4 signer needs: an access key identifier, a secret
// key, an optional session token and an optional expiry, plus the name of the provider that made
// it. The secret and the token never leave this record in text form: `debug_string` redacts them
// and nothing here logs them. Providers are asked for credentials each time a client needs them;
// the default chain tries the environment, the shared credentials file and the instance metadata
// service, in that order. All types are safe to use from several threads.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/env_ops.h"

namespace ulvax {

// The real process environment, for the providers' defaults.
const velmora::system::EnvOps& process_env();

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::string provider_name;

  bool operator==(const Credentials&) const = default;
};

// `Credentials { provider_name: "velmora", access_key_id: "AKID...", secret_access_key:
// "** redacted **", session_token: "** redacted **" | none, expiry: 2026-01-01T00:00:00Z | none }`
std::string debug_string(const Credentials& credentials);

// Why a provider gave no credentials. `NotLoaded` means "this source does not apply here" and lets
// the default chain try the next source; `ProviderError` means the source applies but failed.
class CredentialsError {
 public:
  enum class Kind { NotLoaded, ProviderError };

  static CredentialsError not_loaded(std::string message);
  static CredentialsError provider_error(std::string message);

  Kind kind() const { return kind_; }
  const std::string& text() const { return message_; }

 private:
  CredentialsError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual std::expected<Credentials, CredentialsError> provide_credentials() = 0;
};

// Always returns the same credentials.
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials credentials);
  std::expected<Credentials, CredentialsError> provide_credentials() override;

 private:
  Credentials credentials_;
};

// ULVAX_ACCESS_KEY_ID, ULVAX_SECRET_ACCESS_KEY and optionally ULVAX_SESSION_TOKEN, read on every
// call. Provider name "Environment".
class EnvironmentCredentialsProvider final : public CredentialsProvider {
 public:
  explicit EnvironmentCredentialsProvider(const velmora::system::EnvOps& env = process_env());
  std::expected<Credentials, CredentialsError> provide_credentials() override;

 private:
  const velmora::system::EnvOps& env_;
};

// The [default] profile ("ulvax_access_key_id", "ulvax_secret_access_key", optional
// "ulvax_session_token") of the shared credentials file: ULVAX_SHARED_CREDENTIALS_FILE, else
// $HOME/.ulvax/credentials. Read on every call. Provider name "ProfileFile".
class ProfileFileCredentialsProvider final : public CredentialsProvider {
 public:
  // No path: the file named by the environment, looked up on each call.
  explicit ProfileFileCredentialsProvider(std::optional<std::filesystem::path> path = std::nullopt,
                                          const velmora::system::EnvOps& env = process_env());
  std::expected<Credentials, CredentialsError> provide_credentials() override;

 private:
  std::optional<std::filesystem::path> path_;
  const velmora::system::EnvOps& env_;
};

// Tries each provider in order; the first success wins, a `ProviderError` ends the search.
// When every provider reports `NotLoaded`, the result is `NotLoaded` listing their reasons.
class CredentialsProviderChain final : public CredentialsProvider {
 public:
  explicit CredentialsProviderChain(std::vector<std::shared_ptr<CredentialsProvider>> providers);
  std::expected<Credentials, CredentialsError> provide_credentials() override;

 private:
  std::vector<std::shared_ptr<CredentialsProvider>> providers_;
};

// Environment, then shared file, then instance metadata (see imds_credentials.h).
std::shared_ptr<CredentialsProvider> default_credentials_chain(
    const velmora::system::EnvOps& env = process_env());

// The sections of an INI-style credentials file, read by the shared-file provider and by the
// agent's session credentials file reader (which adds its own error texts). The rules:
// lines split at line feeds (a carriage return before it dropped), trimmed; "#" and ";" start
// comments; "[name]" opens a section (repeated sections merge); "key = value" splits at the first
// "=", later keys replace earlier ones; lines outside sections and lines without "=" are ignored.
struct IniProfiles {
  using Section = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Section, std::less<>> sections;

  // The value of `key` in `section`, if both exist.
  std::optional<std::string> find(std::string_view section, std::string_view key) const;
};
IniProfiles parse_ini_profiles(std::string_view text);

}  // namespace ulvax
