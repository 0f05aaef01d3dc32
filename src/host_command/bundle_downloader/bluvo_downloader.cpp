/*
 * Fetches one object into the destination file and compares the entity tag it came with against
 * the one the revision asked for. download is a thin wrapper that drops the tag from
 * download_returning_etag, which does the transfer and then the check.
 */
#include <fmt/format.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "logging/log.h"
#include "ulvax_clients/bluvo_client.h"

namespace velmora::host_command {
namespace {

// Removes quotes at both ends and keeps inner ones. For "abc" in quotes, a is 1 and the last other
// character is at 3, giving 3 - 1 + 1 = 3 characters. Text made only of quotes gives an empty
// string.
std::string without_quotes(const std::string& s) {
  const std::size_t a = s.find_first_not_of('"');
  if (a == std::string::npos) {
    return {};
  }
  return s.substr(a, s.find_last_not_of('"') - a + 1);
}

}  // namespace

DownloadResult verify_etag(const std::optional<std::string>& expected,
                           const std::optional<std::string>& actual) {
  if (!expected || !actual) {
    return {};
  }
  const std::string wanted = without_quotes(*expected);
  if (wanted == *actual) {
    return {};
  }
  const std::string message = fmt::format(
      "Expected deployment artifact bundle etag {} but was actually {}", wanted, *actual);
  logging::error(message);
  return std::unexpected(DownloadError(message));
}

std::expected<std::optional<std::string>, DownloadError>
BluvoDownloader::download_returning_etag() {
  auto etag = client_.download_to_file(bucket_, key_, version_, destination_);
  if (!etag) {
    return std::unexpected(DownloadError(etag.error().text()));
  }
  // The tag is known only from the transfer's result, so the check has to follow it.
  if (auto checked = verify_etag(expected_etag_, *etag); !checked) {
    return std::unexpected(checked.error());
  }
  return *etag;
}

DownloadResult BluvoDownloader::download() {
  auto r = download_returning_etag();
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace velmora::host_command
