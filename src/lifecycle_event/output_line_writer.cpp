/*
 * Gathers stream bytes in one buffer and hands each piece to the shared log; a newline, the size
 * cap and the end of the stream all go through the same flush.
 */
#include "lifecycle_event/output_line_writer.h"

#include <utility>

#include "lifecycle_event/output_text.h"

namespace velmora::lifecycle_event {

OutputLineWriter::OutputLineWriter(std::string prefix, std::shared_ptr<SharedScriptRunLog> log)
    : prefix_(std::move(prefix)), log_(std::move(log)) {
  line_.reserve(kMaxOutputLineBytes);
}

void OutputLineWriter::feed(std::span<const char> bytes) {
  for (const char byte : bytes) {
    if (byte == '\n') {
      flush_line();
      continue;
    }
    line_.push_back(byte);
    // Checked after every byte, so the buffer never outgrows the capacity reserved in the
    // constructor.
    if (line_.size() >= kMaxOutputLineBytes) {
      flush_line();
    }
  }
}

void OutputLineWriter::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  flush_line();
}

void OutputLineWriter::flush_line() {
  if (line_.empty()) {
    return;
  }
  log_->write_line(prefix_, decode_utf8_lossy(line_));
  line_.clear();
}

}  // namespace velmora::lifecycle_event
