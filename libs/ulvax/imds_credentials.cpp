/*
 * Gets credentials over HTTP in three dependent steps and turns the last reply into a
 * `Credentials` value. The token from the first reply goes as a header into the two later
 * requests, and the role name from the second completes the URL of the third. `request` folds
 * transport failures and non-2xx statuses into one error type, so each step simply stops at the
 * first error. The client and the replies are local to one call; only the settings outlive it.
 */
#include "ulvax/imds_credentials.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ulvax/http.h"
#include "ulvax/json_limits.h"

namespace ulvax {
namespace {

constexpr std::string_view kCredentialsPath = "/latest/meta-data/iam/security-credentials/";

// The result is a view into `s`, so the text behind it has to outlive it; a blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  const std::size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Returns the body of a 2xx reply. `send` reports HTTP statuses of any kind as responses, so the
// status check here is what turns a 404 into an error; a redirect fails too, because the client
// below does not ask to follow it.
std::expected<std::string, CredentialsError> request(const HttpClient& http, std::string method,
                                                     std::string url, HttpHeaders headers,
                                                     std::string_view what) {
  HttpRequest req{std::move(method), std::move(url), std::move(headers), {}};
  auto reply = http.send(req);
  if (!reply) {
    return std::unexpected(CredentialsError::provider_error(
        fmt::format("failed to fetch {}: {}", what, reply.error().text())));
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(CredentialsError::provider_error(
        fmt::format("failed to fetch {}: HTTP {}", what, reply->status)));
  }
  // The move is written out because a member of `reply` is not moved implicitly on return; without
  // it the body would be copied.
  return std::move(reply->body);
}

// The whole of `text` has to be consumed: "05" gives 5, while "5x" and an empty text fail.
bool parse_int(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

ImdsSettings default_imds_settings(const velmora::system::EnvOps& env) {
  ImdsSettings settings;
  if (auto endpoint = env.get(kImdsEndpointVariable); endpoint && !trim(*endpoint).empty()) {
    settings.endpoint = std::string(trim(*endpoint));
  }
  while (settings.endpoint.ends_with('/'))
    settings.endpoint.pop_back();
  return settings;
}

// Reads the fields at fixed offsets, then the fraction and zone from what follows the seconds. The
// minimum of 20 characters is 19 for date and time plus at least a "Z"; it also keeps the indexing
// below in range.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!parse_int(text.substr(0, 4), year) || !parse_int(text.substr(5, 2), month) ||
      !parse_int(text.substr(8, 2), day) || !parse_int(text.substr(11, 2), hour) ||
      !parse_int(text.substr(14, 2), minute) || !parse_int(text.substr(17, 2), second)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
      ++digits;
    rest = rest.substr(digits);  // sub-second precision does not matter for an expiry
  }
  // The offset says how far local time is ahead of UTC, so it is subtracted at the end:
  // "14:05:09+02:00" gives 12:05:09 UTC, "14:05:09-02:00" gives 16:05:09.
  std::chrono::minutes offset{0};
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!parse_int(rest.substr(1, 2), oh) || !parse_int(rest.substr(4, 2), om))
      return std::nullopt;
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (rest[0] == '-')
      offset = -offset;
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // `ok` rejects dates the calendar lacks, such as 30 February. A second of 60 is accepted as a
  // leap second and rolls over into the next minute in the sum below.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) - offset;
}

ImdsCredentialsProvider::ImdsCredentialsProvider(ImdsSettings settings)
    : settings_(std::move(settings)) {}

std::expected<Credentials, CredentialsError> ImdsCredentialsProvider::provide_credentials() {
  HttpClientOptions options;
  // The limit applies to each request separately, so with the default of 5 seconds one call can
  // block for about 15.
  options.timeout = settings_.timeout;
  options.connect_timeout = settings_.connect_timeout;
  options.max_body_bytes = kMaxImdsReplyBytes;
  const HttpClient http(std::move(options));

  auto token = request(http, "PUT", settings_.endpoint + "/latest/api/token",
                       {{std::string(kImdsTokenTtlHeader), "21600"}}, "IMDS session token");
  if (!token)
    return std::unexpected(token.error());
  // Header values are sent exactly as given, so a newline after the token has to be trimmed off
  // first.
  const HttpHeaders with_token{{std::string(kImdsTokenHeader), std::string(trim(*token))}};

  auto roles = request(http, "GET", settings_.endpoint + std::string(kCredentialsPath), with_token,
                       "instance profile name");
  if (!roles)
    return std::unexpected(roles.error());
  // When the reply holds several lines, the first is used. The second trim clears what the cut
  // leaves behind: "a\r\nb" gives "a".
  const std::string_view all_roles = trim(*roles);
  const std::string role(trim(all_roles.substr(0, all_roles.find('\n'))));
  if (role.empty()) {
    return std::unexpected(
        CredentialsError::provider_error("no instance profile is attached to this instance"));
  }

  auto document = request(http, "GET", settings_.endpoint + std::string(kCredentialsPath) + role,
                          with_token, "instance profile credentials");
  if (!document)
    return std::unexpected(document.error());

  // The reader's own error texts may quote the document; they are not passed on.
  const auto parsed = json::parse(*document);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(
        CredentialsError::provider_error("instance profile credentials are not a JSON object"));
  }
  // From here on `json` names the parsed document and hides the namespace used in the call above.
  const nlohmann::json& json = *parsed;
  // A missing member and one that is not a string both come back as nothing, so a null or a number
  // does not throw.
  auto text = [&json](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
      return std::nullopt;
    return it->get<std::string>();
  };
  if (auto code = text("Code"); code && *code != "Success") {
    return std::unexpected(CredentialsError::provider_error(
        fmt::format("instance metadata service refused credentials: {}", *code)));
  }
  auto key = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!key || key->empty() || !secret || secret->empty()) {
    return std::unexpected(CredentialsError::provider_error(
        "instance profile credentials lack AccessKeyId or SecretAccessKey"));
  }
  // Without an "Expiration" string the expiry stays empty; a string that cannot be read fails the
  // fetch instead of passing for "no expiry".
  std::optional<std::chrono::system_clock::time_point> expiry;
  if (auto expiration = text("Expiration")) {
    expiry = parse_rfc3339(*expiration);
    if (!expiry) {
      return std::unexpected(CredentialsError::provider_error(
          fmt::format("invalid Expiration in instance profile credentials: {}", *expiration)));
    }
  }
  // An empty token becomes no token, because `sign` adds the session token header whenever a token
  // is set, even an empty one.
  auto token_value = text("Token");
  if (token_value && token_value->empty())
    token_value.reset();
  return Credentials{*key, *secret, std::move(token_value), expiry, "InstanceMetadata"};
}

}  // namespace ulvax
