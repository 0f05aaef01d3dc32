// AFL++ persistent-mode driver: one process runs up to 10,000 inputs, each read whole from
// standard input, through the target's libFuzzer entry point.
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "fuzz_target.h"

int main() {
  // afl-fuzz keeps inputs at 1 MiB unless told otherwise; a longer one is cut.
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  while (__AFL_LOOP(10000)) {
    std::size_t size = 0;
    while (size < buffer.size()) {
      const ssize_t got = read(0, buffer.data() + size, buffer.size() - size);
      if (got <= 0) {
        break;
      }
      size += static_cast<std::size_t>(got);
    }
    LLVMFuzzerTestOneInput(buffer.data(), size);
  }
  return 0;
}
