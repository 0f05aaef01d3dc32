#include "main/main.h"

#include <cstdio>

namespace velmora::main {

int run_main(int /*argc*/, char** /*argv*/) {
  std::puts("velmora-agent 2.1.0-9745926189");
  return 0;
}

}  // namespace velmora::main
