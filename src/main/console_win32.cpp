/*
 * Asks _isatty, whose yes is any nonzero value, not 1.
 */
#include <io.h>

#include "main/console.h"

namespace velmora::main {

bool is_terminal(std::FILE* stream) {
  return ::_isatty(::_fileno(stream)) != 0;
}

}  // namespace velmora::main
