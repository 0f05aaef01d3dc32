// Where the local commands write: the human text, its failure lines and, with `--output json`,
// a document of their own on standard output.
#pragma once

#include <cstdio>
#include <iosfwd>

namespace velmora::main {

// The streams a command writes to, and which of them are terminals.
struct Streams {
  std::ostream& out;
  std::ostream& err;
  bool out_is_terminal = false;
  bool err_is_terminal = false;
};

// Where the human text of a run goes and how it looks.
struct Console {
  std::ostream& out;      // progress lines
  std::ostream& err;      // warnings and the failure line
  bool terminal = false;  // `out` is a terminal: durations and a closing summary
  bool live = false;      // a live status line for the long steps as well
};

// The console of a command: with `json` the human text moves to standard error, leaving standard
// output to the document; `no_progress` keeps the live line off.
Console console_for(const Streams& streams, bool json, bool no_progress);

// Whether `stream` is an interactive terminal.
bool is_terminal(std::FILE* stream);

}  // namespace velmora::main
