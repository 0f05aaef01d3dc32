#include "host_command/archive_paths.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>

#include "system/wide_text.h"

namespace velmora::host_command {

int open_archive_file(archive* reader, const std::filesystem::path& bundle, std::size_t block) {
  return archive_read_open_filename_w(reader, bundle.c_str(), block);
}

// The UTF-16 form first: the narrow one is the name in the system's code page, which cannot hold
// most names.
std::string entry_pathname(archive_entry* entry) {
  if (const wchar_t* w = archive_entry_pathname_w(entry)) {
    return system::narrow_lossy(w);
  }
  if (const char* u = archive_entry_pathname_utf8(entry)) {
    return u;
  }
  return {};
}

void set_entry_pathname(archive_entry* entry, const std::filesystem::path& path) {
  archive_entry_copy_pathname_w(entry, path.c_str());
}

void set_entry_hardlink(archive_entry* entry, const std::filesystem::path& target) {
  archive_entry_copy_hardlink_w(entry, target.c_str());
}

// "N": the C runtime's not-inherited flag.
std::FILE* open_extracted_file(const std::filesystem::path& path) {
  return _wfopen(system::extended_path(path).c_str(), L"wbN");
}

}  // namespace velmora::host_command
