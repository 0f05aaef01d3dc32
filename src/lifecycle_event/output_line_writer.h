// Splits one output stream of a script into log lines.
//
// A newline ends a line (and is dropped); a line that reaches 65536 bytes without one is written
// out as it stands and a new line begins, so a script that never prints a newline cannot make
// the agent hold more than that. Each line is decoded as UTF-8 (invalid bytes become U+FFFD) and
// written to the shared log under its lock with the stream's prefix; empty lines are skipped.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "lifecycle_event/script_run_log.h"

namespace velmora::lifecycle_event {

inline constexpr std::size_t kOutputReadBytes = 8192;
inline constexpr std::size_t kMaxOutputLineBytes = 65536;

class OutputLineWriter {
 public:
  OutputLineWriter(std::string prefix, std::shared_ptr<SharedScriptRunLog> log);

  // Takes the next bytes read from the stream.
  void feed(std::span<const char> bytes);
  // End of stream or a read error: writes out the pending bytes. Further calls do nothing.
  void finish();
  bool finished() const { return finished_; }

 private:
  void flush_line();

  std::string prefix_;
  std::shared_ptr<SharedScriptRunLog> log_;
  std::string line_;
  bool finished_ = false;
};

}  // namespace velmora::lifecycle_event
