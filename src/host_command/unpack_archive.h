// The built-in archive readers behind the bundle unpacker (libarchive): zip through its central
// directory, tar and gzip-compressed tar streamed entry by entry. Internal to host_command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host_command/bundle_unpacker.h"

namespace velmora::host_command::archive_reader {

// Extracts every entry whose name stays inside `resolved_dest` (the destination's canonical
// form); symbolic links become ordinary files holding their target text. Neither reader restores
// owners or set-id bits; entries nested deeper than `kMaxTreeDepth` fail the extraction, and so
// does writing more than `max_written` bytes of file data when given.
UnpackResult extract_zip(const std::filesystem::path& bundle,
                         const std::filesystem::path& resolved_dest,
                         std::optional<std::uint64_t> max_written);

// Extracts every entry without an unsafe path component, refusing writes through links and
// device, FIFO and socket entries.
UnpackResult extract_tar(const std::filesystem::path& bundle,
                         const std::filesystem::path& resolved_dest, bool gzip,
                         std::optional<std::uint64_t> max_written);

// "Archive extraction rejected: ..." once more than `limit` bytes were written.
UnpackError written_limit_error(std::uint64_t limit);

UnpackResult check_declared_size(const std::filesystem::path& bundle, std::string_view bundle_type,
                                 std::uint64_t limit);
UnpackResult check_entry_names(const std::filesystem::path& bundle, std::string_view bundle_type);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace velmora::host_command::archive_reader
