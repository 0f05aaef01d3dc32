// The places where unpacking hands a file name to libarchive or the C library. Internal to
// host_command. Names go over in the platform's own form (bytes on Linux, UTF-16 on Windows), so
// no name is converted through a code page on the way.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

struct archive;
struct archive_entry;

namespace velmora::host_command {

// `archive_read_open_filename` for `bundle`; libarchive's status code.
int open_archive_file(archive* reader, const std::filesystem::path& bundle, std::size_t block);

// The name an entry records, as UTF-8 where the archive says what it is (on Linux the bytes as
// recorded when libarchive cannot convert them); empty when it has none.
std::string entry_pathname(archive_entry* entry);

// Where the disk writer puts `entry`, and the file a hard-link entry links to.
void set_entry_pathname(archive_entry* entry, const std::filesystem::path& path);
void set_entry_hardlink(archive_entry* entry, const std::filesystem::path& target);

// A new or truncated file for one extracted entry, open for binary writing and not inherited by
// the programs the agent starts; null with errno set when it cannot be opened.
std::FILE* open_extracted_file(const std::filesystem::path& path);

}  // namespace velmora::host_command
