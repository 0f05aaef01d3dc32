// Ownership of the handle is the same on every platform; only opening, closing and sizing differ.
#include "lifecycle_event/script_log_file.h"

#include <utility>

namespace velmora::lifecycle_event {

ScriptLogFile::ScriptLogFile(ScriptLogFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)) {}

ScriptLogFile& ScriptLogFile::operator=(ScriptLogFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

ScriptLogFile::~ScriptLogFile() {
  close();
}

}  // namespace velmora::lifecycle_event
