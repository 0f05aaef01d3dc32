/*
 * Passes file names to libarchive and the C library through their narrow-character calls, since a
 * path here already holds plain bytes.
 */
#include "host_command/archive_paths.h"

#include <archive.h>
#include <archive_entry.h>

namespace velmora::host_command {

int open_archive_file(archive* reader, const std::filesystem::path& bundle, std::size_t block) {
  return archive_read_open_filename(reader, bundle.c_str(), block);
}

std::string entry_pathname(archive_entry* entry) {
  if (const char* p = archive_entry_pathname(entry)) {
    return p;
  }
  // Asked only when the first call gives null.
  if (const char* u = archive_entry_pathname_utf8(entry)) {
    return u;
  }
  return {};
}

void set_entry_pathname(archive_entry* entry, const std::filesystem::path& path) {
  archive_entry_set_pathname(entry, path.c_str());
}

void set_entry_hardlink(archive_entry* entry, const std::filesystem::path& target) {
  archive_entry_set_hardlink(entry, target.c_str());
}

std::FILE* open_extracted_file(const std::filesystem::path& path) {
  // "e" sets close-on-exec in the same step as the open, leaving no moment in which another
  // thread's fork and exec could inherit the descriptor.
  return std::fopen(path.c_str(), "wbe");
}

}  // namespace velmora::host_command
