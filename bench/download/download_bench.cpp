// Downloads one object through BluvoClient, for bench/download/download.sh, and reports the
// process's peak resident set size.
//   velmora-bench-download ENDPOINT BUCKET KEY DEST
// Keys come from ULVAX_ACCESS_KEY_ID / ULVAX_SECRET_ACCESS_KEY (an IAM user identity).
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

#include "ulvax_clients/bluvo_client.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ENDPOINT BUCKET KEY DEST\n", argv[0]);
    return 2;
  }
  const char* akid = std::getenv("ULVAX_ACCESS_KEY_ID");
  const char* secret = std::getenv("ULVAX_SECRET_ACCESS_KEY");
  if (akid == nullptr || secret == nullptr) {
    std::fprintf(stderr, "set ULVAX_ACCESS_KEY_ID and ULVAX_SECRET_ACCESS_KEY\n");
    return 2;
  }
  using velmora::ulvax_clients::CredentialMode;
  velmora::ulvax_clients::Credentials credentials{
      "us-east-1", "bench", CredentialMode{CredentialMode::IamUser{akid, secret}}};
  velmora::ulvax_clients::BluvoClientConfig config;
  config.endpoint_override = argv[1];
  auto client = velmora::ulvax_clients::BluvoClient::create(credentials, config);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  const auto etag = (*client)->download_to_file(argv[2], argv[3], std::nullopt, argv[4]);
  if (!etag) {
    std::fprintf(stderr, "%s\n", etag.error().text().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
  return 0;
}
