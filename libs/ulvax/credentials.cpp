/*
 * Finds signing credentials in fixed values, the environment or a shared INI file, and can join
 * several such sources into a chain. A source without usable keys answers NotLoaded, which is the
 * chain's signal to go on; success or a ProviderError stops it. The environment and file providers
 * cache nothing, so changed keys are picked up on the next call. They hold only a reference to
 * their EnvOps, which must outlive them.
 */
#include "ulvax/credentials.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ulvax/imds_credentials.h"

namespace ulvax {
namespace {

// The result is a view into the input, so callers copy it into a string before that storage goes
// away.
std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos)
    return {};
  const std::size_t last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Splits the time into whole days and the rest of the day, dropping fractions of a second. 90061
// seconds after the epoch is day 1 plus 3661 seconds, which gives 1970-01-02T01:01:01Z. Rounding
// down and not toward zero keeps the time of day non-negative before 1970.
std::string format_expiry(std::chrono::system_clock::time_point t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(t - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace

// The static object is built on first use and lives until the program ends, so providers may keep
// a reference to it.
const velmora::system::EnvOps& process_env() {
  static const velmora::system::SystemEnvOps env;
  return env;
}

std::string debug_string(const Credentials& credentials) {
  // Only a prefix of the key identifier: enough to tell keys apart in a log, not to use them.
  const std::string key_prefix = credentials.access_key_id.substr(0, 4);
  return fmt::format(
      "Credentials {{ provider_name: \"{}\", access_key_id: \"{}...\", secret_access_key: \"** "
      "redacted **\", session_token: {}, expiry: {} }}",
      credentials.provider_name, key_prefix,
      credentials.session_token ? "\"** redacted **\"" : "none",
      credentials.expiry ? format_expiry(*credentials.expiry) : "none");
}

CredentialsError CredentialsError::not_loaded(std::string message) {
  return {Kind::NotLoaded, std::move(message)};
}

CredentialsError CredentialsError::provider_error(std::string message) {
  return {Kind::ProviderError, std::move(message)};
}

StaticCredentialsProvider::StaticCredentialsProvider(Credentials credentials)
    : credentials_(std::move(credentials)) {}

// Hands out the stored record as it is; an expiry in it is not checked here.
std::expected<Credentials, CredentialsError> StaticCredentialsProvider::provide_credentials() {
  return credentials_;
}

EnvironmentCredentialsProvider::EnvironmentCredentialsProvider(const velmora::system::EnvOps& env)
    : env_(env) {}

std::expected<Credentials, CredentialsError> EnvironmentCredentialsProvider::provide_credentials() {
  // A variable holding only blanks counts as unset. Trimming keeps a stray line feed, say from a
  // file the value was read from, out of the key.
  auto non_blank = [this](std::string_view name) -> std::optional<std::string> {
    auto v = env_.get(name);
    if (!v || trim(*v).empty())
      return std::nullopt;
    return std::string(trim(*v));
  };
  auto key = non_blank("ULVAX_ACCESS_KEY_ID");
  if (!key)
    return std::unexpected(CredentialsError::not_loaded("ULVAX_ACCESS_KEY_ID is not set"));
  auto secret = non_blank("ULVAX_SECRET_ACCESS_KEY");
  if (!secret) {
    return std::unexpected(CredentialsError::not_loaded("ULVAX_SECRET_ACCESS_KEY is not set"));
  }
  // A missing session token is no error, since long-term keys have none. The environment gives no
  // expiry, so that stays empty.
  return Credentials{*key, *secret, non_blank("ULVAX_SESSION_TOKEN"), std::nullopt, "Environment"};
}

std::optional<std::string> IniProfiles::find(std::string_view section, std::string_view key) const {
  const auto s = sections.find(section);
  if (s == sections.end())
    return std::nullopt;
  const auto k = s->second.find(key);
  if (k == s->second.end())
    return std::nullopt;
  return k->second;
}

IniProfiles parse_ini_profiles(std::string_view text) {
  IniProfiles profiles;
  // Points into the sections map, whose elements do not move when others are inserted. It is null
  // until the first section header, which is how earlier lines get skipped.
  IniProfiles::Section* current = nullptr;
  std::size_t start = 0;
  // The "<=" lets a last line without a line feed through. At the end of the text end becomes
  // text.size(), so start passes it and the loop stops: for "a\n" start goes 0, 2, 3.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    line = trim(line);
    // Comments are recognised only at the start of a line: in "k = v # x" the value is "v # x".
    if (line.empty() || line.front() == '#' || line.front() == ';')
      continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string name(trim(line.substr(1, line.size() - 2)));
      current = &profiles.sections[name];
      continue;
    }
    // Cutting at the first "=" keeps later ones in the value, so "k = ab==" yields "ab==".
    const std::size_t eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos)
      continue;
    (*current)[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return profiles;
}

ProfileFileCredentialsProvider::ProfileFileCredentialsProvider(
    std::optional<std::filesystem::path> path, const velmora::system::EnvOps& env)
    : path_(std::move(path)), env_(env) {}

std::expected<Credentials, CredentialsError> ProfileFileCredentialsProvider::provide_credentials() {
  std::filesystem::path path;
  // An explicit path wins over the environment. Below, an empty variable is passed over like a
  // missing one, and USERPROFILE serves as the home directory where HOME is not set, as is usual
  // on Windows.
  if (path_) {
    path = *path_;
  } else if (auto named = env_.get("ULVAX_SHARED_CREDENTIALS_FILE"); named && !named->empty()) {
    path = *named;
  } else if (auto home = env_.get("HOME"); home && !home->empty()) {
    path = std::filesystem::path(*home) / ".ulvax" / "credentials";
  } else if (auto profile = env_.get("USERPROFILE"); profile && !profile->empty()) {
    path = std::filesystem::path(*profile) / ".ulvax" / "credentials";
  } else {
    return std::unexpected(CredentialsError::not_loaded("no home directory for the shared file"));
  }
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened is NotLoaded and not a ProviderError, so hosts without one still
  // reach the next provider in a chain.
  if (!in) {
    return std::unexpected(
        CredentialsError::not_loaded(fmt::format("shared file {} not readable", path.string())));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const IniProfiles profiles = parse_ini_profiles(text.str());
  // An empty value counts as missing, so "ulvax_session_token =" gives no token instead of an
  // empty one.
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto v = profiles.find("default", key);
    if (!v || v->empty())
      return std::nullopt;
    return v;
  };
  auto key = value("ulvax_access_key_id");
  auto secret = value("ulvax_secret_access_key");
  if (!key || !secret) {
    return std::unexpected(CredentialsError::not_loaded(
        fmt::format("no [default] keys in shared file {}", path.string())));
  }
  return Credentials{*key, *secret, value("ulvax_session_token"), std::nullopt, "ProfileFile"};
}

CredentialsProviderChain::CredentialsProviderChain(
    std::vector<std::shared_ptr<CredentialsProvider>> providers)
    : providers_(std::move(providers)) {}

std::expected<Credentials, CredentialsError> CredentialsProviderChain::provide_credentials() {
  std::string reasons;
  for (const auto& provider : providers_) {
    auto result = provider->provide_credentials();
    // A ProviderError is returned as it is, so that a broken source is not hidden by keys of
    // another identity further down. The pointers in providers_ must not be null.
    if (result || result.error().kind() == CredentialsError::Kind::ProviderError)
      return result;
    if (!reasons.empty())
      reasons += "; ";
    // Each provider's reason is kept, joined by "; ", so the final error tells why every source
    // was passed over. An empty chain yields the message with no reasons.
    reasons += result.error().text();
  }
  return std::unexpected(CredentialsError::not_loaded(
      fmt::format("no credentials in the provider chain: {}", reasons)));
}

// The metadata settings are worked out from env here, once, while the other two providers read env
// on each call. env must outlive the returned chain.
std::shared_ptr<CredentialsProvider> default_credentials_chain(const velmora::system::EnvOps& env) {
  return std::make_shared<CredentialsProviderChain>(
      std::vector<std::shared_ptr<CredentialsProvider>>{
          std::make_shared<EnvironmentCredentialsProvider>(env),
          std::make_shared<ProfileFileCredentialsProvider>(std::nullopt, env),
          std::make_shared<ImdsCredentialsProvider>(default_imds_settings(env))});
}

}  // namespace ulvax
