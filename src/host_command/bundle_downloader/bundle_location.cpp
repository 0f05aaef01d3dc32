/*
 * Sorts a command-line revision into one of three location kinds by its prefix, then splits the
 * remainder into named parts. parse_bundle_location picks the kind. A text that matches a prefix
 * but has the wrong shape is an error and is not tried as another kind. The two GitHub bases come
 * from the environment on each call, so the accepted addresses follow those variables.
 */
#include "host_command/bundle_downloader/bundle_location.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "host_command/bundle_downloader/bundle_downloader.h"

namespace velmora::host_command {
namespace {

// Empty segments are dropped, so doubled and trailing slashes do not matter: "a//b/" gives "a" and
// "b". The last segment has no slash after it, which is why npos is capped to the size; start then
// becomes size + 1 and ends the loop.
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start)
      out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string join_from(const std::vector<std::string>& parts, size_t first) {
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (!out.empty())
      out += '/';
    out += parts[i];
  }
  return out;
}

std::string strip_dot_git(std::string repository) {
  while (repository.ends_with(".git"))
    repository.resize(repository.size() - 4);
  return repository;
}

std::expected<BundleLocation, std::string> parse_bluvo(std::string_view text) {
  // Relies on the caller having matched the prefix; substr would throw on a shorter text.
  const std::string_view rest = text.substr(std::string_view("bluvo://").size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::unexpected(
        fmt::format("invalid Bluvo location '{}': expected bluvo://bucket/key", text));
  }
  return BluvoLocation{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// `path` is what follows the base and its "/repos/" or "/".
std::optional<GitHubLocation> parse_github(std::string_view path, bool archive_form) {
  const std::vector<std::string> parts = segments_of(path);
  GitHubLocation location;
  if (archive_form) {
    if (parts.size() < 4 || (parts[2] != "zipball" && parts[2] != "tarball"))
      return std::nullopt;
    // Everything from the fourth segment on is the reference, because branch names may contain
    // slashes: "acme/tool/tarball/feature/x" refers to "feature/x".
    location = {parts[0], strip_dot_git(parts[1]), join_from(parts, 3)};
  } else {
    if (parts.size() < 2)
      return std::nullopt;
    // Without a segment after "tree" or "commit" there is no reference to read, so
    // "acme/tool/tree" falls back to "HEAD", as do other pages below a repository.
    const bool with_ref = parts.size() >= 4 && (parts[2] == "tree" || parts[2] == "commit");
    location = {parts[0], strip_dot_git(parts[1]), with_ref ? join_from(parts, 3) : "HEAD"};
  }
  // A repository named just ".git" becomes empty once stripped and is refused here.
  if (location.account.empty() || location.repository.empty() || location.reference.empty())
    return std::nullopt;
  return location;
}

}  // namespace

std::string github_web_base() {
  const char* value = std::getenv("VELMORA_GITHUB_WEB_URL");
  std::string base = value != nullptr && *value != '\0' ? value : "https://github.com";
  while (base.ends_with('/'))
    base.pop_back();
  return base;
}

std::expected<BundleLocation, std::string> parse_bundle_location(std::string_view text) {
  if (text.starts_with("bluvo://"))
    return parse_bluvo(text);
  const std::string api_prefix = github_api_base() + "/repos/";
  const std::string web_prefix = github_web_base() + "/";
  // The API form goes first because both bases can be set to the same host, where an API address
  // would also match the web prefix and be read as account "repos".
  for (const bool archive_form : {true, false}) {
    const std::string& prefix = archive_form ? api_prefix : web_prefix;
    if (!text.starts_with(prefix))
      continue;
    if (auto parsed = parse_github(text.substr(prefix.size()), archive_form))
      return *parsed;
    const std::string expected =
        archive_form ? github_api_base() + "/repos/<account>/<repository>/zipball/<ref>"
                     : github_web_base() + "/<account>/<repository>";
    return std::unexpected(
        fmt::format("invalid GitHub location '{}': expected {}", text, expected));
  }
  return LocalLocation{std::string(text)};
}

}  // namespace velmora::host_command
