/*
 * Decides which identity the agent signs with and turns the file-based and instance-profile
 * identities into signing credentials. `Credentials::load` reads the on-premises YAML text, parses
 * it into optional fields and picks a mode from the fields that are set. Keys for a session file
 * are read later by `load_credentials_from_file`, and those of the instance profile by
 * `imds::fetch_credentials`. The two time helpers at the end turn a wall-clock expiry into a
 * monotonic one and then into a per-mode staleness time. Failures travel as values of small error
 * classes whose texts are built only when asked for.
 */
#include "ulvax_clients/credentials.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/agent_config.h"
#include "logging/log.h"
#include "ulvax/imds_credentials.h"

namespace velmora::ulvax_clients {
namespace {

// The whole file, or the error of opening or reading it.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  // Cleared so that a stale value from earlier work is not taken for the cause of a read failure
  // below.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"),
                                                       &std::fclose);
  if (!file)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[8192];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // A short read means end of file or an error, and the `ferror` check after the loop tells them
    // apart. A file of exactly 8192 bytes takes a second pass that reads 0 bytes.
    if (n < sizeof buffer)
      break;
  }
  if (std::ferror(file.get()) != 0) {
    // A stream error may leave errno at 0, which as an error code would mean success, so EIO
    // stands in for it.
    const int err = errno != 0 ? errno : EIO;
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return text;
}

// An unset field means the key was absent or its value was null. `Credentials::load` treats both
// alike.
struct OnPremisesConfigFile {
  std::optional<std::string> region;
  std::optional<std::string> iam_user_qrn;
  std::optional<std::string> ulvax_access_key_id;
  std::optional<std::string> ulvax_secret_access_key;
  std::optional<std::string> iam_session_qrn;
  std::optional<std::string> ulvax_credentials_file;
};

// The parser's message on failure.
std::expected<OnPremisesConfigFile, std::string> parse_on_premises(const std::string& text) {
  OnPremisesConfigFile file;
  // Maps each known key to the member it fills, so a new setting needs a member above and a row
  // here. Keys without a row are accepted and ignored.
  const std::pair<std::string_view, std::optional<std::string>*> fields[] = {
      {"region", &file.region},
      {"iam_user_qrn", &file.iam_user_qrn},
      {"ulvax_access_key_id", &file.ulvax_access_key_id},
      {"ulvax_secret_access_key", &file.ulvax_secret_access_key},
      {"iam_session_qrn", &file.iam_session_qrn},
      {"ulvax_credentials_file", &file.ulvax_credentials_file},
  };
  try {
    const YAML::Node root = YAML::Load(config::strip_symbol_keys(text));
    // An empty document is valid and sets no field, which `Credentials::load` then reads as the
    // instance profile.
    if (root.IsNull())
      return file;
    if (!root.IsMap())
      return std::unexpected("invalid type: expected a mapping of keys");
    // Tracks unknown keys as well as known ones. With `region: a` followed by `region: b`, the
    // second insert fails and the file is rejected, instead of one value silently winning.
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : root) {
      const std::string key = entry.first.Scalar();
      if (!seen.insert(key).second) {
        return std::unexpected(fmt::format("duplicate entry with key \"{}\"", key));
      }
      for (const auto& [name, target] : fields) {
        // `region:` with nothing after it is null and stays unset, while `region: ""` is a scalar
        // and counts as provided.
        if (name != key || entry.second.IsNull())
          continue;
        // Only keys from the table get this far, so a nested value under an unknown key does no
        // harm.
        if (!entry.second.IsScalar()) {
          return std::unexpected(fmt::format("{}: invalid type: expected a string", key));
        }
        *target = entry.second.Scalar();
      }
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return file;
}

}  // namespace

std::string_view CredentialMode::name() const {
  // The case numbers follow the order of the alternatives in the variant: reordering them there
  // would silently swap the names here.
  switch (value.index()) {
    case 0:
      return "IamUser";
    case 1:
      return "IamSession";
    default:
      return "InstanceProfile";
  }
}

std::string CredentialMode::debug_string() const {
  if (const auto* user = std::get_if<IamUser>(&value)) {
    // The secret is replaced by a fixed text, so not even its length shows. The access key
    // identifier is printed whole, quoted and escaped by `{:?}`.
    return fmt::format("IamUser {{ access_key_id: {:?}, secret_access_key: \"[REDACTED]\" }}",
                       user->access_key_id);
  }
  if (const auto* session = std::get_if<IamSession>(&value)) {
    return fmt::format("IamSession {{ credentials_file: {:?} }}",
                       session->credentials_file.string());
  }
  return "InstanceProfile";
}

// These factories give the two stored strings a meaning that depends on the kind: a path, a path
// and parser message, a required and a provided key, or the system's message. `text()` must read
// them in the same order.
CredentialsError CredentialsError::not_found(std::filesystem::path path) {
  return {Kind::NotFound, path.string(), {}};
}
CredentialsError CredentialsError::invalid_format(std::filesystem::path path,
                                                  std::string parser_message) {
  return {Kind::InvalidFormat, path.string(), std::move(parser_message)};
}
CredentialsError CredentialsError::both_identities() {
  return {Kind::BothIdentities, {}, {}};
}
CredentialsError CredentialsError::missing_key(std::string required_key, std::string provided_key) {
  return {Kind::MissingKey, std::move(required_key), std::move(provided_key)};
}
// Only the message is kept, so callers can't get the numeric code back from the error.
CredentialsError CredentialsError::io(std::error_code cause) {
  return {Kind::Io, cause.message(), {}};
}

std::string CredentialsError::text() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("Config file not found: {}", first_);
    case Kind::InvalidFormat:
      return fmt::format(
          "The deployment failed because the format of the following on-premises configuration "
          "file is invalid: {}: {}",
          first_, second_);
    case Kind::BothIdentities:
      return "On Premises config cannot contain both 'iam_user_qrn' and 'iam_session_qrn' keys.";
    case Kind::MissingKey:
      return fmt::format("'{}' key is required when '{}' is provided.", first_, second_);
    case Kind::Io:
      return fmt::format("IO error: {}", first_);
  }
  return {};
}

bool Credentials::is_absent_or_refused(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
         ec == std::errc::operation_not_permitted;
}

std::expected<Credentials, CredentialsError> Credentials::load(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    const std::error_code ec = text.error();
    // Other failures, such as an I/O error while reading, stop the load rather than quietly
    // switching the agent to another identity.
    if (is_absent_or_refused(ec)) {
      logging::info("On Premises config file does not exist or not readable", {{"path", path}});
      return Credentials{{}, {}, CredentialMode{CredentialMode::InstanceProfile{}}};
    }
    return std::unexpected(CredentialsError::io(ec));
  }
  auto file = parse_on_premises(*text);
  if (!file)
    return std::unexpected(CredentialsError::invalid_format(path, file.error()));

  // The identity keys alone choose the mode. A file with a region and access keys but neither
  // identity still yields the instance profile, and those values are dropped.
  if (!file->iam_user_qrn && !file->iam_session_qrn) {
    return Credentials{{}, {}, CredentialMode{CredentialMode::InstanceProfile{}}};
  }
  // Past the check above, no user here means that the session identity is set, so dereferencing it
  // below is valid. Missing keys are reported one at a time, region first.
  if (!file->iam_user_qrn) {
    if (!file->region)
      return std::unexpected(CredentialsError::missing_key("region", "iam_session_qrn"));
    if (!file->ulvax_credentials_file) {
      return std::unexpected(
          CredentialsError::missing_key("ulvax_credentials_file", "iam_session_qrn"));
    }
    // The credentials file is only named here, not opened, so a wrong path shows up when the keys
    // are first loaded.
    return Credentials{*file->region, *file->iam_session_qrn,
                       CredentialMode{CredentialMode::IamSession{*file->ulvax_credentials_file}}};
  }
  // Tested before the required keys, so a file with both identities and no region reports the
  // conflict, not the missing region.
  if (file->iam_session_qrn)
    return std::unexpected(CredentialsError::both_identities());
  if (!file->region)
    return std::unexpected(CredentialsError::missing_key("region", "iam_user_qrn"));
  if (!file->ulvax_access_key_id) {
    return std::unexpected(CredentialsError::missing_key("ulvax_access_key_id", "iam_user_qrn"));
  }
  if (!file->ulvax_secret_access_key) {
    return std::unexpected(
        CredentialsError::missing_key("ulvax_secret_access_key", "iam_user_qrn"));
  }
  return Credentials{*file->region, *file->iam_user_qrn,
                     CredentialMode{CredentialMode::IamUser{*file->ulvax_access_key_id,
                                                            *file->ulvax_secret_access_key}}};
}

std::string Credentials::debug_string() const {
  return fmt::format("Credentials {{ region: {:?}, iam_qrn: {:?}, mode: {} }}", region, iam_qrn,
                     mode.debug_string());
}

FileCredentialsError FileCredentialsError::file_not_found(std::filesystem::path path) {
  return {Kind::FileNotFound, std::move(path), {}};
}
FileCredentialsError FileCredentialsError::read_error(std::filesystem::path path,
                                                      std::string detail) {
  return {Kind::ReadError, std::move(path), std::move(detail)};
}
// Takes the field before the path but stores them the other way round, with the field name in
// `detail_`.
FileCredentialsError FileCredentialsError::missing_field(std::string field,
                                                         std::filesystem::path path) {
  return {Kind::MissingField, std::move(path), std::move(field)};
}
FileCredentialsError FileCredentialsError::no_default_profile(std::filesystem::path path) {
  return {Kind::NoDefaultProfile, std::move(path), {}};
}

std::string FileCredentialsError::text() const {
  switch (kind_) {
    case Kind::FileNotFound:
      return fmt::format("Credentials file not found: {}", path_.string());
    case Kind::ReadError:
      return fmt::format("Failed to read credentials file '{}': {}", path_.string(), detail_);
    case Kind::MissingField:
      return fmt::format("Missing required field '{}' in credentials file '{}'", detail_,
                         path_.string());
    case Kind::NoDefaultProfile:
      return fmt::format("No [default] profile found in credentials file '{}'", path_.string());
  }
  return {};
}

std::expected<ulvax::Credentials, FileCredentialsError> load_credentials_from_file(
    const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    // Only a missing file gets its own kind. A refused read becomes `ReadError` here, whereas
    // `Credentials::load` takes it to mean the instance profile.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(FileCredentialsError::file_not_found(path));
    }
    return std::unexpected(FileCredentialsError::read_error(path, text.error().message()));
  }
  const ulvax::IniProfiles profiles = ulvax::parse_ini_profiles(*text);
  const auto section = profiles.sections.find("default");
  if (section == profiles.sections.end()) {
    return std::unexpected(FileCredentialsError::no_default_profile(path));
  }
  // An empty value counts as absent: `ulvax_access_key_id=` gives a missing-field error, and an
  // empty session token gives no token.
  auto value = [&section](std::string_view key) -> std::optional<std::string> {
    const auto it = section->second.find(key);
    if (it == section->second.end() || it->second.empty())
      return std::nullopt;
    return it->second;
  };
  auto key = value("ulvax_access_key_id");
  if (!key)
    return std::unexpected(FileCredentialsError::missing_field("ulvax_access_key_id", path));
  auto secret = value("ulvax_secret_access_key");
  if (!secret) {
    return std::unexpected(FileCredentialsError::missing_field("ulvax_secret_access_key", path));
  }
  // The token is optional, so its absence is no error, and the log line tells only whether there
  // is one.
  auto token = value("ulvax_session_token");
  logging::debug(fmt::format("Loaded credentials from file '{}' (session_token={})", path.string(),
                             token.has_value()));
  return ulvax::Credentials{*key, *secret, std::move(token), std::nullopt,
                            "velmora-file-credentials"};
}

FileCredentialProvider::FileCredentialProvider(std::filesystem::path path)
    : path_(std::move(path)) {}

std::expected<ulvax::Credentials, ulvax::CredentialsError>
FileCredentialProvider::provide_credentials() {
  auto creds = load_credentials_from_file(path_);
  if (!creds) {
    // The error kind is lost at this interface, so the text has to carry the whole cause, path
    // included.
    return std::unexpected(ulvax::CredentialsError::not_loaded(creds.error().text()));
  }
  return std::move(*creds);
}

namespace imds {

std::string ImdsError::text() const {
  return fmt::format("IMDS credentials unavailable: {}", message_);
}

std::expected<ulvax::Credentials, ImdsError> fetch_credentials() {
  // The provider lives for this one call, so nothing it holds carries over to the next fetch.
  ulvax::ImdsCredentialsProvider provider;
  auto creds = provider.provide_credentials();
  if (!creds)
    return std::unexpected(ImdsError(creds.error().text()));
  // `substr` from position 0 can't throw, even for an identifier shorter than four characters.
  logging::debug(fmt::format("Fetched IMDS credentials (access_key_id={}...)",
                             creds->access_key_id.substr(0, 4)));
  return std::move(*creds);
}

}  // namespace imds

std::optional<std::chrono::steady_clock::time_point> to_monotonic(
    std::optional<std::chrono::system_clock::time_point> expiry, const system::Clock& clock) {
  if (!expiry)
    return std::nullopt;
  const auto wall_now = clock.wall_now();
  // An expiry equal to the current time already counts as past.
  if (*expiry <= wall_now)
    return std::nullopt;
  // Carries the time left over to the steady clock, which later changes of the system time don't
  // move. With an expiry of 12:10:00 and a wall clock at 12:00:00, the result is 600 seconds from
  // now.
  return clock.now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(*expiry - wall_now);
}

std::optional<std::chrono::steady_clock::time_point> credential_expiry_for_mode(
    const CredentialMode& mode, std::optional<std::chrono::steady_clock::time_point> expiry,
    const system::Clock& clock) {
  const auto now = clock.now();
  if (std::holds_alternative<CredentialMode::IamUser>(mode.value))
    return std::nullopt;
  if (std::holds_alternative<CredentialMode::IamSession>(mode.value)) {
    // Session files carry no expiry, so an assumed lifetime makes the client read the file again.
    // With the command client's margin of 300 seconds, that happens after about 1500 seconds.
    return now + std::chrono::seconds(1800);
  }
  // The floor must stay above the command client's 300-second refresh margin, or new credentials
  // would be due for replacement at once. An expiry 200 seconds away is raised to 360, leaving
  // about 60 seconds between refreshes, while one 3600 seconds away is kept.
  const auto floor = now + std::chrono::seconds(360);
  if (expiry && *expiry > now)
    return std::max(floor, *expiry);
  return floor;
}

}  // namespace velmora::ulvax_clients
