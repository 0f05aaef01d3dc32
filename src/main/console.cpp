/*
 * Picks the human text's stream and its matching terminal flag together; a live line also needs a
 * terminal.
 */
#include "main/console.h"

namespace velmora::main {

Console console_for(const Streams& streams, bool json, bool no_progress) {
  std::ostream& human = json ? streams.err : streams.out;
  const bool terminal = json ? streams.err_is_terminal : streams.out_is_terminal;
  return {human, streams.err, terminal, terminal && !no_progress};
}

}  // namespace velmora::main
