/*
 * Reads zip, tar and gzip-compressed tar bundles through libarchive, either to write their entries
 * below a destination or only to judge their headers. Each extraction or check opens its own
 * reader and passes a callback to for_each_entry, which goes from header to header until the
 * archive ends or the callback fails. Zip entries are written through stdio files, while tar
 * entries go to libarchive's disk writer. Both extractors skip unsafe names, fail on names the
 * system cannot keep or that nest too deep, and charge file data to one Budget per call. An
 * entry's data must be read inside its callback, before the next header.
 */
#include "host_command/unpack_archive.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "host_command/archive_paths.h"
#include "host_command/extracted_tree.h"
#include "system/path_text.h"

namespace velmora::host_command::archive_reader {
namespace fs = std::filesystem;
namespace {

// Gzip input is decoded through a buffer of this size.
constexpr std::size_t kReadBlock = 32768;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
// archive_write_free also closes a writer that is still open, but its result is lost here, so
// extract_tar closes the writer itself on success.
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

// libarchive returns null when it has recorded no error, and its text may quote raw name bytes
// from the archive.
std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? lossy_utf8(s) : std::string("unknown archive error");
}

enum class Kind { Zip, Tar, GzipTar };

// Whatever is neither "zip" nor "tgz" is read as plain tar, with no gzip filter enabled.
Kind kind_of(std::string_view bundle_type) {
  if (bundle_type == "zip") {
    return Kind::Zip;
  }
  return bundle_type == "tgz" ? Kind::GzipTar : Kind::Tar;
}

// Opens the bundle with exactly the reader its type asks for.
std::expected<Reader, UnpackError> open_reader(const fs::path& bundle, Kind kind) {
  Reader a(archive_read_new());
  if (!a) {
    return std::unexpected(UnpackError("failed to allocate archive reader"));
  }
  if (kind == Kind::Zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    if (kind == Kind::GzipTar) {
      archive_read_support_filter_gzip(a.get());
    }
  }
  if (open_archive_file(a.get(), bundle, kReadBlock) != ARCHIVE_OK) {
    // The message belongs to the archive object, which is freed on return, so it is copied first.
    const std::string detail = archive_text(a.get());
    return std::unexpected(
        UnpackError(kind == Kind::Zip ? fmt::format("failed to read zip archive: {}", detail)
                                      : fmt::format("failed to read tar archive: {}", detail)));
  }
  return a;
}

// Only the zip text shows the index, which is why extract_tar can pass 0 for it.
UnpackError entry_error(Kind kind, std::uint64_t index, archive* a) {
  if (kind == Kind::Zip) {
    return UnpackError(fmt::format("failed to read zip entry {}: {}", index, archive_text(a)));
  }
  return UnpackError(fmt::format("failed to read tar archive: {}", archive_text(a)));
}

// Walks the headers; `visit` returns an error to stop. Warnings (an unconvertible name, say)
// do not stop the walk; a damaged header does.
template <typename Visit>
UnpackResult for_each_entry(archive* a, Kind kind, Visit&& visit) {
  // The entry belongs to the reader and is reused for the next header, so `visit` must not keep
  // the pointer.
  archive_entry* entry = nullptr;
  for (std::uint64_t index = 0;; ++index) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) {
      return {};
    }
    if (rc < ARCHIVE_WARN) {
      return std::unexpected(entry_error(kind, index, a));
    }
    // A visitor may leave the entry's data unread: the next header call skips it, so the checks
    // can work from headers alone.
    if (auto r = visit(entry, index); !r) {
      return r;
    }
  }
}

// A backslash separates on every platform, so a name splits the same way wherever the bundle is
// unpacked.
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Runs of separators give no empty parts: "/a//b\c/" yields "a", "b" and "c". The "." and ".."
// parts are kept for the caller to judge. The views point into `path` and must not outlive it.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) {
      ++i;
    }
    std::size_t j = i;
    while (j < path.size() && !is_separator(path[j])) {
      ++j;
    }
    if (j > i) {
      parts.push_back(path.substr(i, j - i));
    }
    i = j;
  }
  return parts;
}

// Counts the file data written against an optional limit.
class Budget {
 public:
  explicit Budget(std::optional<std::uint64_t> limit) : limit_(limit) {}
  // False once more than the limit has been written.
  bool spend(std::uint64_t bytes) {
    // Callers spend before they write, so the block that crosses the limit never reaches the disk.
    // With a limit of 10, spend(6) passes and spend(5) then fails at 11; a total of exactly 10 is
    // still allowed.
    written_ += bytes;
    return !limit_ || written_ <= *limit_;
  }
  // Call this only after spend() returned false, which cannot happen without a limit; otherwise
  // `limit_` would be dereferenced while empty.
  UnpackError exceeded() const { return written_limit_error(*limit_); }

 private:
  std::optional<std::uint64_t> limit_;
  std::uint64_t written_ = 0;
};

// Entries nested deeper than any walk of the tree would accept are refused before they are
// written.
std::optional<UnpackError> too_deep(std::string_view name) {
  std::size_t depth = 0;
  for (std::string_view part : split_components(name)) {
    // A "." part adds no level, so "./a/./b" has depth 2.
    depth += part != "." ? 1u : 0u;
  }
  if (depth > kMaxTreeDepth) {
    return too_deep_error(fs::path(lossy_utf8(name)));
  }
  return std::nullopt;
}

// Returns the wording for the error message; regular files, directories and symbolic links give
// nothing.
std::optional<std::string_view> special_kind(archive_entry* entry) {
  switch (archive_entry_filetype(entry)) {
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFIFO:
      return "FIFO";
    case AE_IFSOCK:
      return "socket";
    default:
      return std::nullopt;
  }
}

// The name an entry may be written under: absolute names, names with a NUL and names that climb
// above the archive's root have none.
std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || first_unsafe_component(name).has_value()) {
    return std::nullopt;
  }
  fs::path out;
  // Joining the parts again drops "." and repeated separators: "a\.\b//c" becomes a, b, c in the
  // platform's own form.
  for (std::string_view part : split_components(name)) {
    if (part != ".") {
      out /= system::utf8_path(part);
    }
  }
  // A name such as "./" stands for the destination itself, so there is no entry to write.
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

// Success means that stdio took the bytes, not that they are on disk; a full disk may show only at
// the flush or close. An empty block succeeds, because fwrite then returns 0.
std::expected<void, std::error_code> write_all(std::FILE* file, const void* data,
                                               std::size_t size) {
  if (std::fwrite(data, 1, size, file) != size) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

UnpackError write_error(const fs::path& path, std::error_code ec) {
  return UnpackError(
      fmt::format("failed to write '{}': {}", lossy_utf8(path.string()), ec.message()));
}

UnpackError unkeepable_name_error(std::string_view name, std::string_view element) {
  return UnpackError(fmt::format(
      "Archive extraction rejected: entry '{}' has the name '{}', which this system reserves for a "
      "device or cannot keep as it is (a trailing dot or blank)",
      lossy_utf8(name), lossy_utf8(element)));
}

// Fills a file that the caller has opened and will close; `out` serves for the permissions and the
// messages.
UnpackResult write_zip_data(archive* a, archive_entry* entry, std::uint64_t index, std::FILE* file,
                            const fs::path& out, Budget& budget) {
  std::error_code ec;
  // One execute bit of any class is enough, and existing bits stay: a file at 0640 becomes 0751.
  // `ec` is not looked at, so failing to set the bits does not fail the entry.
  if ((archive_entry_perm(entry) & 0111) != 0) {
    // Scripts packed as executable stay executable.
    fs::permissions(out, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
  }

  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    // A link without a target gives an empty file; a std::string must not be built from null.
    const std::string text = target != nullptr ? target : "";
    if (!budget.spend(text.size())) {
      return std::unexpected(budget.exceeded());
    }
    if (auto w = write_all(file, text.data(), text.size()); !w) {
      return std::unexpected(write_error(out, w.error()));
    }
    return {};
  }
  // The central directory's size bounds what is written: an entry whose data inflates beyond
  // what it declares is refused instead of filling the disk.
  const bool bounded = archive_entry_size_is_set(entry) != 0;
  // A negative size would turn into a huge unsigned bound, so it counts as 0. The value is used
  // only when the entry has a size set.
  const auto declared =
      static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
  std::uint64_t written = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) {
      if (std::fflush(file) != 0) {
        return std::unexpected(write_error(out, std::error_code(errno, std::generic_category())));
      }
      return {};
    }
    if (n < 0) {
      return std::unexpected(entry_error(Kind::Zip, index, a));
    }
    written += static_cast<std::uint64_t>(n);
    // Tested before the write. With 70000 bytes declared, a first read of 65536 passes; if the
    // next brings 5000, the total of 70536 is refused and those 5000 bytes are not written.
    if (bounded && written > declared) {
      return std::unexpected(UnpackError(
          fmt::format("failed to read zip entry {}: data exceeds the declared size of {} bytes",
                      index, declared)));
    }
    if (!budget.spend(static_cast<std::uint64_t>(n))) {
      return std::unexpected(budget.exceeded());
    }
    if (auto w = write_all(file, buf.data(), static_cast<std::size_t>(n)); !w) {
      return std::unexpected(write_error(out, w.error()));
    }
  }
}

UnpackResult write_zip_file(archive* a, archive_entry* entry, std::uint64_t index,
                            const fs::path& out, Budget& budget) {
  std::error_code ec;
  // symlink_status looks at the link itself, where opening the path could follow it and write to
  // its target. Only the link is removed. A path that does not exist yet is no link and goes
  // straight on.
  if (fs::is_symlink(fs::symlink_status(out, ec))) {
    fs::remove(out, ec);
    if (ec) {
      return std::unexpected(write_error(out, ec));
    }
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_extracted_file(out), &std::fclose);
  if (!file) {
    return std::unexpected(write_error(out, std::error_code(errno, std::generic_category())));
  }
  // Held until the file is closed, so that an error from the data is reported in preference to one
  // from closing.
  auto written = write_zip_data(a, entry, index, file.get(), out, budget);
  // Closing writes what is still buffered; a failure there is as bad as a failed write.
  if (std::fclose(file.release()) != 0 && written) {
    return std::unexpected(write_error(out, std::error_code(errno, std::generic_category())));
  }
  return written;
}

// The writer's own message with the system's reason when it gives one that it does not already
// name: "Can't create '/x/scripts': No space left on device".
std::string disk_error_text(archive* w) {
  std::string text = archive_text(w);
  const int error = archive_errno(w);
  // A positive number is a system errno; libarchive uses other values for errors of its own, which
  // have no system text to add.
  if (error > 0) {
    const std::string reason = std::error_code(error, std::generic_category()).message();
    if (text.find(reason) == std::string::npos) {
      text += fmt::format(": {}", reason);
    }
  }
  return text;
}

UnpackError unpack_error(std::string_view name, archive* w) {
  return UnpackError(
      fmt::format("failed to unpack '{}': {}", lossy_utf8(name), disk_error_text(w)));
}

// How many bytes of data a regular file entry carries, when that is known: a sparse entry brings
// its data in pieces with holes between them, and a hard link brings none of its own.
std::optional<std::uint64_t> expected_data_size(archive_entry* entry) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
      archive_entry_sparse_count(entry) > 0 || archive_entry_size_is_set(entry) == 0) {
    // Without a known size extract_tar leaves out its comparison of the bytes written.
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
}

// Compares `b` with the room left above `a`, since the sum itself would wrap. With 5 left, adding
// 5 reaches the maximum exactly and adding 10 stays there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// Valid sequences are copied unchanged. On a bad one a single byte is replaced and decoding
// resumes at the next, so 0xC3 followed by "(" gives U+FFFD and "(", and the readable character
// survives.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    // The smallest code point that needs `len` bytes; anything lower is an overlong form. 0xC0
    // 0xAF decodes to 0x2F, below 0x80, and is refused.
    std::uint32_t min = 0;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    // `len` is still 0 for a stray continuation byte or an impossible lead byte; the second test
    // catches a sequence cut off by the end of the text.
    bool ok = len > 0 && i + len <= text.size();
    // The shift keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. 0xE2
    // 0x82 0xAC goes from 0x2 through 0x82 to 0x20AC.
    std::uint32_t cp = len == 1 ? c : (c & (0x7Fu >> len));
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (byte(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    ok = ok && (len == 1 || (cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)));
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

UnpackError written_limit_error(std::uint64_t limit) {
  return UnpackError(
      fmt::format("Archive extraction rejected: extracted data exceeds limit {} bytes", limit));
}

UnpackResult extract_zip(const fs::path& bundle, const fs::path& resolved_dest,
                         std::optional<std::uint64_t> max_written) {
  auto reader = open_reader(bundle, Kind::Zip);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  archive* a = reader->get();
  Budget budget(max_written);
  return for_each_entry(
      a, Kind::Zip, [&](archive_entry* entry, std::uint64_t index) -> UnpackResult {
        const std::string raw = entry_pathname(entry);
        // A name without an enclosed form is passed over without an error and the rest of the
        // archive is still extracted, while the two checks below end the extraction.
        const std::optional<fs::path> name = enclosed_name(raw);
        if (!name) {
          return {};
        }
        if (auto unkeepable = system::unkeepable_component(raw)) {
          return std::unexpected(unkeepable_name_error(raw, *unkeepable));
        }
        if (auto deep = too_deep(raw)) {
          return std::unexpected(std::move(*deep));
        }
        const fs::path out = resolved_dest / *name;
        if (archive_entry_filetype(entry) == AE_IFDIR) {
          if (auto inside = create_dir_inside(out, resolved_dest); !inside) {
            return std::unexpected(write_error(out, inside.error()));
          }
          return {};
        }
        // The archive may list a file before its directory, or never list the directory, so the
        // parents are made here.
        if (out.has_parent_path()) {
          auto inside = create_dir_inside(out.parent_path(), resolved_dest);
          if (!inside) {
            return std::unexpected(write_error(out.parent_path(), inside.error()));
          }
          // False without an error leaves this entry out and lets the extraction go on.
          if (!*inside) {
            return {};
          }
        }
        return write_zip_file(a, entry, index, out, budget);
      });
}

UnpackResult extract_tar(const fs::path& bundle, const fs::path& resolved_dest, bool gzip,
                         std::optional<std::uint64_t> max_written) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(bundle, ec);
  if (ec) {
    return std::unexpected(
        UnpackError(fmt::format("failed to read tar archive: {}", ec.message())));
  }
  // Tested before a reader is opened, so an empty file gets this message instead of libarchive's.
  if (size == 0) {
    return std::unexpected(UnpackError("archive is empty (0 bytes); not a valid tar archive"));
  }
  auto reader = open_reader(bundle, gzip ? Kind::GzipTar : Kind::Tar);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  Writer writer(archive_write_disk_new());
  if (!writer) {
    return std::unexpected(UnpackError("failed to allocate archive writer"));
  }
  // Names are already free of "..", roots and prefixes; the remaining guard is never writing
  // through a link an earlier entry planted. Without the owner and permission options the writer
  // keeps neither the archive's owners nor its set-id bits.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive* a = reader->get();
  archive* w = writer.get();
  const Kind kind = gzip ? Kind::GzipTar : Kind::Tar;
  Budget budget(max_written);
  auto r = for_each_entry(a, kind, [&](archive_entry* entry, std::uint64_t) -> UnpackResult {
    const std::string name = entry_pathname(entry);
    if (name.empty() || name.find('\0') != std::string::npos ||
        first_unsafe_component(name).has_value()) {
      return {};
    }
    if (auto unkeepable = system::unkeepable_component(name)) {
      return std::unexpected(unkeepable_name_error(name, *unkeepable));
    }
    // Unlike an unsafe name, a special entry ends the extraction, before the writer has seen its
    // header.
    if (auto special = special_kind(entry)) {
      return std::unexpected(special_entry_error(fs::path(lossy_utf8(name)), *special));
    }
    if (auto deep = too_deep(name)) {
      return std::unexpected(std::move(*deep));
    }
    const fs::path out = resolved_dest / system::utf8_path(name);
    // A hard link names another entry of the archive. Its target is moved below the destination
    // like the entry's own path; left relative, it would be looked up from the process's working
    // directory.
    if (const char* link = archive_entry_hardlink(entry)) {
      if (first_unsafe_component(link).has_value()) {
        return {};
      }
      set_entry_hardlink(entry, resolved_dest / system::utf8_path(link));
    }
    set_entry_pathname(entry, out);
    if (archive_write_header(w, entry) < ARCHIVE_WARN) {
      return std::unexpected(unpack_error(name, w));
    }
    const std::optional<std::uint64_t> expected = expected_data_size(entry);
    std::uint64_t written = 0;
    const void* block = nullptr;
    size_t block_size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int rc = archive_read_data_block(a, &block, &block_size, &offset);
      if (rc == ARCHIVE_EOF) {
        break;
      }
      if (rc < ARCHIVE_WARN) {
        return std::unexpected(entry_error(kind, 0, a));
      }
      // Counts the data the archive carries, so holes in a sparse file cost nothing; `offset`
      // tells the writer where each block belongs.
      if (!budget.spend(block_size)) {
        return std::unexpected(budget.exceeded());
      }
      // The disk writer answers a failed write (a full disk) with a mere warning; anything but
      // success leaves the file short.
      if (archive_write_data_block(w, block, block_size, offset) < ARCHIVE_OK) {
        return std::unexpected(unpack_error(name, w));
      }
      written += block_size;
    }
    // Finishing an entry pads a short file with zeros up to its size; a file that did not get
    // all its data must fail before that.
    if (expected && written != *expected) {
      return std::unexpected(
          UnpackError(fmt::format("failed to unpack '{}': {} of its {} bytes were written",
                                  lossy_utf8(name), written, *expected)));
    }
    if (archive_write_finish_entry(w) < ARCHIVE_WARN) {
      return std::unexpected(unpack_error(name, w));
    }
    return {};
  });
  if (!r) {
    return r;
  }
  // The disk writer puts off some work until the close, such as directory times that later files
  // would disturb, so an error can still appear here.
  if (archive_write_close(w) != ARCHIVE_OK) {
    return std::unexpected(UnpackError(fmt::format("failed to unpack: {}", disk_error_text(w))));
  }
  return {};
}

// Adds up the sizes in the headers without extracting anything. It stops at the first entry that
// crosses the limit, so the message gives the sum so far: sizes 60, 50 and 30 against a limit of
// 100 report 110.
UnpackResult check_declared_size(const fs::path& bundle, std::string_view bundle_type,
                                 std::uint64_t limit) {
  const Kind kind = kind_of(bundle_type);
  auto reader = open_reader(bundle, kind);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  std::uint64_t total = 0;
  return for_each_entry(
      reader->get(), kind, [&](archive_entry* entry, std::uint64_t) -> UnpackResult {
        const la_int64_t size = archive_entry_size(entry);
        // Negative sizes count as 0, and the sum stops at the maximum instead of wrapping back
        // below the limit.
        total = saturating_add(total, static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0)));
        if (total > limit) {
          return std::unexpected(
              UnpackError(fmt::format("Archive extraction rejected: declared size {} bytes exceeds "
                                      "limit {} bytes",
                                      total, limit)));
        }
        return {};
      });
}

// Applies the same component test as the extractors, but fails on the first unsafe name where they
// would skip the entry.
UnpackResult check_entry_names(const fs::path& bundle, std::string_view bundle_type) {
  const Kind kind = kind_of(bundle_type);
  auto reader = open_reader(bundle, kind);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  return for_each_entry(
      reader->get(), kind, [&](archive_entry* entry, std::uint64_t) -> UnpackResult {
        const std::string name = entry_pathname(entry);
        const std::optional<std::string> bad = first_unsafe_component(name);
        if (!bad) {
          return {};
        }
        return std::unexpected(UnpackError(fmt::format(
            "Archive extraction rejected: {}entry '{}' contains path-traversal component '{}'; "
            "set reject_path_traversal_in_bundle: false to allow",
            kind == Kind::Zip ? "zip " : "", lossy_utf8(name), lossy_utf8(*bad))));
      });
}

}  // namespace velmora::host_command::archive_reader
