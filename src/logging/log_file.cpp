/*
 * Forwards to the system layer's append-stream opener and returns its stream or error unchanged.
 */
#include "logging/log_file.h"

#include "system/secure_files.h"

namespace velmora::logging {

std::expected<std::FILE*, std::error_code> open_log_for_append(const std::filesystem::path& path) {
  return system::open_append_stream(path, false);
}

}  // namespace velmora::logging
