// The agent's identity: which kind of credentials it signs with, and where they come from.
//
// The on-premises configuration file decides the mode: an IAM user's fixed keys, an IAM session
// whose keys an outside process keeps fresh in a credentials file, or (no file, or no identity in
// it) the instance profile from the instance metadata service. `Credentials::load` runs once at
// start; turning a mode into signing credentials happens in the clients that sign (the commands
// client, the object-store client). Secrets are never logged: debug forms redact the secret key,
// logs show at most four characters of an access key identifier and only the presence of a token.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "system/clock.h"
#include "ulvax/credentials.h"

namespace velmora::ulvax_clients {

struct CredentialMode {
  struct IamUser {
    std::string access_key_id;
    std::string secret_access_key;
    bool operator==(const IamUser&) const = default;
  };
  struct IamSession {
    std::filesystem::path credentials_file;
    bool operator==(const IamSession&) const = default;
  };
  struct InstanceProfile {
    bool operator==(const InstanceProfile&) const = default;
  };

  std::variant<IamUser, IamSession, InstanceProfile> value;

  bool operator==(const CredentialMode&) const = default;

  // "IamUser", "IamSession" or "InstanceProfile".
  std::string_view name() const;
  // `IamUser { access_key_id: "AKID", secret_access_key: "[REDACTED]" }`,
  // `IamSession { credentials_file: "/path" }`, `InstanceProfile`.
  std::string debug_string() const;
};

// Errors of `Credentials::load`. The texts are what operators read in the agent log.
class CredentialsError {
 public:
  enum class Kind { NotFound, InvalidFormat, BothIdentities, MissingKey, Io };

  static CredentialsError not_found(std::filesystem::path path);
  static CredentialsError invalid_format(std::filesystem::path path, std::string parser_message);
  static CredentialsError both_identities();
  static CredentialsError missing_key(std::string required_key, std::string provided_key);
  static CredentialsError io(std::error_code cause);

  Kind kind() const { return kind_; }
  // "Config file not found: {}" /
  // "The deployment failed because the format of the following on-premises configuration file is
  //  invalid: {}: {}" /
  // "On Premises config cannot contain both 'iam_user_qrn' and 'iam_session_qrn' keys." /
  // "'{}' key is required when '{}' is provided." / "IO error: {}"
  std::string text() const;

 private:
  CredentialsError(Kind kind, std::string first, std::string second)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

struct Credentials {
  std::string region;   // empty for the instance profile
  std::string iam_qrn;  // empty for the instance profile
  CredentialMode mode;

  bool operator==(const Credentials&) const = default;

  // Reads the on-premises configuration file at `path`. A file that does not exist or may not be
  // read (`is_absent_or_refused`) means the instance profile, not an error.
  static std::expected<Credentials, CredentialsError> load(const std::filesystem::path& path);

  // True for the read failures that mean "no on-premises file here": the file is missing, or
  // reading it was refused, whether by permissions (EACCES) or by a security policy (EPERM).
  static bool is_absent_or_refused(std::error_code ec);

  // `Credentials { region: "r", iam_qrn: "q", mode: <mode debug form> }`
  std::string debug_string() const;
};

// Errors of reading a session credentials file.
class FileCredentialsError {
 public:
  enum class Kind { FileNotFound, ReadError, MissingField, NoDefaultProfile };

  static FileCredentialsError file_not_found(std::filesystem::path path);
  static FileCredentialsError read_error(std::filesystem::path path, std::string detail);
  static FileCredentialsError missing_field(std::string field, std::filesystem::path path);
  static FileCredentialsError no_default_profile(std::filesystem::path path);

  Kind kind() const { return kind_; }
  // "Credentials file not found: {}" / "Failed to read credentials file '{}': {}" /
  // "Missing required field '{}' in credentials file '{}'" /
  // "No [default] profile found in credentials file '{}'"
  std::string text() const;

 private:
  FileCredentialsError(Kind kind, std::filesystem::path path, std::string detail)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string detail_;  // the read error's text, or the missing field's name
};

// The [default] profile's "ulvax_access_key_id", "ulvax_secret_access_key" and optional
// "ulvax_session_token"; no expiry; provider name "velmora-file-credentials".
std::expected<ulvax::Credentials, FileCredentialsError> load_credentials_from_file(
    const std::filesystem::path& path);

// Reads the credentials file again on every request, so keys rotated by the outside process are
// picked up. A failure is reported as `NotLoaded` with the `FileCredentialsError` text.
class FileCredentialProvider final : public ulvax::CredentialsProvider {
 public:
  explicit FileCredentialProvider(std::filesystem::path path);
  std::expected<ulvax::Credentials, ulvax::CredentialsError> provide_credentials() override;

 private:
  std::filesystem::path path_;
};

namespace imds {

class ImdsError {
 public:
  explicit ImdsError(std::string message) : message_(std::move(message)) {}
  // "IMDS credentials unavailable: {}"
  std::string text() const;
  // The metadata service client's own text.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Asks the instance metadata service for the instance profile's credentials once (blocking), with
// the expiry the service gives.
std::expected<ulvax::Credentials, ImdsError> fetch_credentials();

}  // namespace imds

// A wall-clock expiry as a monotonic instant on `clock`; none when absent or already past.
std::optional<std::chrono::steady_clock::time_point> to_monotonic(
    std::optional<std::chrono::system_clock::time_point> expiry,
    const system::Clock& clock = system::system_clock());

// When the commands client must treat credentials of `mode` as stale: never for an IAM user;
// 1800 seconds from now for a session file; for the instance profile the later of 360 seconds
// from now and `expiry` (a monotonic instant, see `to_monotonic`).
std::optional<std::chrono::steady_clock::time_point> credential_expiry_for_mode(
    const CredentialMode& mode, std::optional<std::chrono::steady_clock::time_point> expiry,
    const system::Clock& clock = system::system_clock());

}  // namespace velmora::ulvax_clients
