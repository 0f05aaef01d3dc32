/*
 * Computes the headers that sign an HTTP request with HMAC-SHA256. `sign` splits the URL, brings
 * path, query and headers into one canonical text, hashes it, and signs that hash with a key
 * derived from the secret, date, region and service. Equal requests may be written differently, so
 * the path and query helpers decode first and then encode again in a single form. Nothing is kept
 * between calls and the clock is not read: the time comes in with the parameters, so equal inputs
 * give equal signatures.
 */
#include "ulvax/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace ulvax::sigv4 {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0f];
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

// SHA-256 yields 32 bytes, exactly the size of `Digest`, so the length written to `len` is not
// needed.
Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// The view points into `d`, which has to outlive it; `sign` keeps each digest in a named variable.
std::string_view as_view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Takes an unsigned char because `isalnum` is undefined for the negative values a plain char can
// have in UTF-8 text.
bool is_unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trimmed, with inner runs of blanks folded into one space.
std::string fold_value(std::string_view v) {
  std::string out;
  // A blank is only noted, then written before the next other character, so blanks at either end
  // vanish: "  a \t b " gives "a b".
  bool pending_blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank)
      out += ' ';
    pending_blank = false;
    out += c;
  }
  return out;
}

struct UrlParts {
  std::string host;  // as the Host header carries it
  std::string path;
  std::string query;
};

std::expected<UrlParts, SigningError> split_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::unexpected(SigningError(fmt::format("invalid URL for signing: {}", url)));
  }
  const std::string scheme = to_lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment goes first, so a slash or question mark inside it is not taken for the start of a
  // path or query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  const std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) {
    return std::unexpected(SigningError(fmt::format("invalid URL for signing: {}", url)));
  }
  // The HTTP client leaves a scheme's default port out of the Host header; so does the signature.
  const std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  std::string_view host = authority;
  if (!default_port.empty() && host.ends_with(default_port)) {
    host.remove_suffix(default_port.size());
  }
  UrlParts parts;
  parts.host = std::string(host);
  if (authority_end != std::string_view::npos) {
    std::string_view tail = rest.substr(authority_end);
    const std::size_t q = tail.find('?');
    parts.path = std::string(tail.substr(0, q));
    if (q != std::string_view::npos)
      parts.query = std::string(tail.substr(q + 1));
  }
  return parts;
}

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string format_date_time(std::chrono::system_clock::time_point t) {
  // Rounding down to the day, not towards zero, keeps the time of day from going negative for
  // instants before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(t - day)};
  // The zero padding matters beyond looks: `sign` takes the first 8 characters as the date.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Tab may pass because `fold_value` turns it into a space. A line break inside a value would start
// a new line in the canonical header block.
bool has_control_character(std::string_view v) {
  return std::ranges::any_of(v, [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return to_hex(md.data(), len);
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". The slash is escaped too, which is why
// `canonical_uri` encodes one segment at a time.
std::string uri_encode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // `kHex` is lower case, as digests need it; escapes are raised to upper case, so "%2f" and
      // "%2F" in a URL end up the same.
      out += static_cast<char>(std::toupper(kHex[c >> 4]));
      out += static_cast<char>(std::toupper(kHex[c & 0x0f]));
    }
  }
  return out;
}

// Undoes well-formed escapes only: a "%" without two hex digits after it stays as it is, and "+"
// is not read as a blank.
std::string percent_decode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int hi = hex_value(encoded[i + 1]);
      const int lo = hex_value(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += encoded[i];
  }
  return out;
}

// Splits at the slashes before decoding, so an escaped slash stays part of its segment: "/a%2fb/c
// d" gives "/a%2Fb/c%20d". Empty and dot segments are kept as they are.
std::string canonical_uri(std::string_view encoded_path) {
  if (encoded_path.empty())
    return "/";
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = encoded_path.find('/', start);
    out += uri_encode(percent_decode(encoded_path.substr(start, slash - start)));
    if (slash == std::string_view::npos)
      break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Example: "b=2&a&&a=1" gives "a=&a=1&b=2". Empty parts are dropped, a name without "=" gets an
// empty value, and only the first "=" separates, so later ones are escaped into the value.
std::string canonical_query(std::string_view encoded_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= encoded_query.size()) {
    std::size_t amp = encoded_query.find('&', start);
    if (amp == std::string_view::npos)
      amp = encoded_query.size();
    const std::string_view part = encoded_query.substr(start, amp - start);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      const std::string_view name = part.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      pairs.emplace_back(uri_encode(percent_decode(name)), uri_encode(percent_decode(value)));
    }
    start = amp + 1;
  }
  // Sorts the encoded text, by name and then by value, so repeated names also get a fixed order.
  std::ranges::sort(pairs);
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty())
      out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

// Returns only the headers to add to the request. The signature covers their values, so they have
// to be sent unchanged. The body is not hashed here: `body_sha256_hex` is used as given and has to
// match what is sent.
std::expected<Headers, SigningError> sign(const SignableRequest& request,
                                          const SigningParams& params) {
  if (params.credentials.access_key_id.empty() || params.credentials.secret_access_key.empty()) {
    return std::unexpected(SigningError("credentials have no access key or secret key"));
  }
  if (params.region.empty())
    return std::unexpected(SigningError("region is required for signing"));
  if (params.service.empty()) {
    return std::unexpected(SigningError("service name is required for signing"));
  }
  auto url = split_url(request.url);
  if (!url)
    return std::unexpected(url.error());

  // The date header, the string to sign and the scope share this one timestamp: "20260320T140509Z"
  // gives the date "20260320".
  const std::string date_time = format_date_time(params.time);
  const std::string date = date_time.substr(0, 8);

  Headers added;
  added.emplace_back("x-qzt-date", date_time);
  added.emplace_back("x-qzt-content-sha256", std::string(request.body_sha256_hex));
  if (params.credentials.session_token) {
    added.emplace_back("x-qzt-security-token", *params.credentials.session_token);
  }

  // name -> folded value; repeated headers are joined with commas, as they mean on the wire.
  std::vector<std::pair<std::string, std::string>> canonical;
  // Expects `name` in lower case, since names are compared exactly. Values "a" and "b" of a
  // repeated header become "a,b", in the order of the request.
  auto put = [&canonical](std::string name, std::string_view value) {
    for (auto& [n, v] : canonical) {
      if (n == name) {
        v += ',';
        v += fold_value(value);
        return;
      }
    }
    canonical.emplace_back(std::move(name), fold_value(value));
  };
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    if (has_control_character(value)) {
      return std::unexpected(SigningError(fmt::format("invalid value of header {}", name)));
    }
    std::string lower = to_lower(name);
    // An earlier authorization header is left out of the signature, as a new one is produced
    // below.
    if (lower == "authorization")
      continue;
    has_host = has_host || lower == "host";
    put(std::move(lower), value);
  }
  if (!has_host)
    put("host", url->host);
  for (const auto& [name, value] : added)
    put(name, value);
  // Names are unique after `put`, so this orders by name; the header block and the list of signed
  // names both follow that order.
  std::ranges::sort(canonical);

  std::string signed_headers;
  std::string header_block;
  for (const auto& [name, value] : canonical) {
    if (!signed_headers.empty())
      signed_headers += ';';
    signed_headers += name;
    header_block += fmt::format("{}:{}\n", name, value);
  }
  // Each line of `header_block` already ends in a newline, so the one after it in this format
  // leaves a blank line before the signed names.
  const std::string canonical_request = fmt::format(
      "{}\n{}\n{}\n{}\n{}\n{}", request.method, canonical_uri(url->path),
      canonical_query(url->query), header_block, signed_headers, request.body_sha256_hex);
  const std::string scope =
      fmt::format("{}/{}/{}/ulvax4_request", date, params.region, params.service);
  const std::string string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, date_time, scope, sha256_hex(canonical_request));

  // Each digest is the key of the next step, so the order date, region, service is part of the
  // result. The final key fits one day, region and service only.
  const Digest k_date = hmac_sha256("ULVAX4" + params.credentials.secret_access_key, date);
  const Digest k_region = hmac_sha256(as_view(k_date), params.region);
  const Digest k_service = hmac_sha256(as_view(k_region), params.service);
  const Digest k_signing = hmac_sha256(as_view(k_service), "ulvax4_request");
  const Digest signature = hmac_sha256(as_view(k_signing), string_to_sign);

  // Added last, since it carries the signature and so cannot be among the signed headers.
  added.emplace_back("authorization",
                     fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                 params.credentials.access_key_id, scope, signed_headers,
                                 to_hex(signature.data(), signature.size())));
  return added;
}

}  // namespace ulvax::sigv4
