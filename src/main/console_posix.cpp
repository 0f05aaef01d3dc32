/*
 * Asks POSIX isatty, which returns 1 for a terminal descriptor.
 */
#include <unistd.h>

#include "main/console.h"

namespace velmora::main {

bool is_terminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

}  // namespace velmora::main
