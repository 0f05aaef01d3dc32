// Unpacks one bundle the way the DownloadBundle command does, for bench/unpack/unpack.sh.
//   velmora-bench-unpack BUNDLE DEST TYPE
// Which extractor runs (host tar or the built-in reader) is decided by PATH, as in the agent.
#include <cstdio>
#include <string>

#include "host_command/bundle_unpacker.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BUNDLE DEST TYPE\n", argv[0]);
    return 2;
  }
  const auto r = velmora::host_command::unpack(argv[1], argv[2], argv[3], false, true);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
