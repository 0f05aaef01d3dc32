/*
 * Extracts a bundle into its destination directory, and offers checks to run on the archive
 * beforehand or on the tree afterwards. unpack drives the extraction: it makes an owner-only
 * directory, fills it through a host program or the built-in readers, secures the tree, lifts a
 * lone top folder and only then opens the tree up. Each step relies on the one before it, and the
 * first failure ends the run. The checks are separate calls: those for size and entry names need
 * just the archive file, while those for links and resolved paths walk an extracted tree and
 * discard it when they find a violation.
 */
#include "host_command/bundle_unpacker.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "host_command/extracted_tree.h"
#include "host_command/unpack_archive.h"
#include "host_command/unpack_process.h"
#include "logging/log.h"
#include "system/secure_files.h"

namespace velmora::host_command {
namespace fs = std::filesystem;
namespace {

// unzip ends with 50 for every write failure, a full disk among them.
constexpr int kUnzipWriteFailed = 50;
// Enough of unzip's complaint to say what went wrong.
constexpr std::size_t kShownStandardError = 1000;

// The path goes through lossy_utf8 because names taken from an archive can hold bytes that are not
// valid text.
UnpackError io_error(const fs::path& path, std::error_code ec) {
  return UnpackError(
      fmt::format("{}: {}", archive_reader::lossy_utf8(path.string()), ec.message()));
}

// Works on its own copy. Text made of blanks alone is emptied by the first loop, and the search
// then returns an empty string. The casts to unsigned char matter: std::isspace is undefined for a
// negative char.
std::string trimmed(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  return std::string(first, text.end());
}

// Compares whole path components, not characters: with root /d/x, the path /d/xy stops matching at
// "x" and is outside, while /d/x/y and /d/x itself are inside. Both paths must already be
// resolved, since ".." and links are not interpreted here, and the root must not end in a
// separator, which would add an empty last component.
bool is_inside(const fs::path& resolved, const fs::path& resolved_root) {
  auto [root_end, path_end] =
      std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  return root_end == resolved_root.end();
}

// The readers get the resolved destination, so `dest` must exist by now. A bundle type other than
// "zip" is read as tar, with gzip only for "tgz".
UnpackResult extract_builtin(const fs::path& bundle, const fs::path& dest,
                             std::string_view bundle_type,
                             std::optional<std::uint64_t> max_written) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(dest, ec);
  if (ec) {
    return std::unexpected(io_error(dest, ec));
  }
  if (bundle_type == "zip") {
    return archive_reader::extract_zip(bundle, resolved, max_written);
  }
  return archive_reader::extract_tar(bundle, resolved, bundle_type == "tgz", max_written);
}

// The message for unzip's write-failure exit: the full-disk sentence only when unzip says the
// disk is full; otherwise what unzip itself said (a name too long for the file system, say).
UnpackError unzip_write_failure(const std::string& standard_error) {
  if (standard_error.find("disk full") != std::string::npos) {
    return UnpackError("The disk is (or was) full during extraction.");
  }
  std::string said = trimmed(archive_reader::lossy_utf8(standard_error));
  // The limit counts bytes, so the cut can fall in the middle of a multi-byte character; the
  // shortened text therefore passes through lossy_utf8 a second time.
  if (said.size() > kShownStandardError) {
    said = archive_reader::lossy_utf8(said.substr(0, kShownStandardError)) + "...";
  }
  return UnpackError(fmt::format("System unzip could not write the extracted files: {}", said));
}

UnpackResult unzip(const fs::path& bundle, const fs::path& dest) {
  // Quiet: a line per entry on standard output would wake the agent once per file for nothing.
  auto run = run_program("unzip", {"-q", "-o", bundle.string(), "-d", dest.string()});
  if (run && run->exit_code == 0) {
    return {};
  }
  // No fallback for this exit code: the built-in reader would have to write to the same
  // destination. Any other non-zero code goes on to the built-in reader below.
  if (run && run->exit_code == kUnzipWriteFailed) {
    return std::unexpected(unzip_write_failure(run->standard_error));
  }
  if (run) {
    logging::debug(fmt::format("System unzip failed, falling back to native zip extraction: {}",
                               archive_reader::lossy_utf8(run->standard_error)),
                   {{"exit_code", run->exit_code}});
  } else if (run.error().not_found) {
    logging::debug("System unzip not found, using native zip extraction");
  } else {
    logging::debug(
        fmt::format("System unzip failed to launch ({}), falling back to native zip extraction",
                    run.error().cause.message()));
  }
  // No limit is lost here, because unpack comes this way only when the caller set none.
  return extract_builtin(bundle, dest, "zip", std::nullopt);
}

// Matches "appspec" anywhere in the name and in any case, so "AppSpec.yml" and "old-appspec.bak"
// both count. The entry's kind is not looked at.
bool looks_like_appspec(const fs::path& name) {
  std::string lower = archive_reader::lossy_utf8(name.string());
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("appspec") != std::string::npos;
}

// A revision packed with its top folder (as repository archives are) is lifted one level, so
// the AppSpec file ends up at the root of the destination.
UnpackResult strip_leading_directory(const fs::path& dest) {
  std::error_code ec;
  std::optional<fs::path> single;
  int count = 0;
  for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    // A second top-level entry of any kind settles it: nothing wraps the whole bundle, so the tree
    // stays as it is.
    if (++count > 1) {
      return {};
    }
    // symlink_status does not follow links, so a lone link to a directory is not taken for a top
    // folder.
    if (fs::is_directory(it->symlink_status())) {
      single = it->path();
    }
  }
  // An error while iterating also ends the loop, so it has to be told apart from a normal end
  // before `count` can be relied on.
  if (ec) {
    return std::unexpected(io_error(dest, ec));
  }
  if (count != 1 || !single) {
    return {};
  }
  bool has_appspec = false;
  for (fs::directory_iterator it(*single, ec), end; !ec && it != end; it.increment(ec)) {
    if (looks_like_appspec(it->path().filename())) {
      has_appspec = true;
      break;
    }
  }
  if (ec) {
    return std::unexpected(io_error(*single, ec));
  }
  if (!has_appspec) {
    return {};
  }
  logging::debug("Stripping leading directory from archive bundle contents.");
  // With "app-1/appspec.yml" as the content, dest becomes temp, then temp/app-1 becomes dest,
  // which leaves dest/appspec.yml. The detour is needed because the folder cannot take the name of
  // the directory that still contains it. The temporary name is a sibling of dest, and whatever a
  // former run left there is removed first.
  const fs::path temp = dest.parent_path() / "deployment-archive-temp";
  if (auto removed = remove_tree(temp); !removed) {
    return std::unexpected(io_error(temp, removed.error()));
  }
  // Just the name is kept: the full path in `single` stops being valid once dest is renamed.
  const fs::path inner = single->filename();
  fs::rename(dest, temp, ec);
  if (ec) {
    return std::unexpected(io_error(dest, ec));
  }
  fs::rename(temp / inner, dest, ec);
  if (ec) {
    return std::unexpected(io_error(temp / inner, ec));
  }
  // Removes an empty directory only, which temp is by now: the folder just moved out was its
  // single entry.
  fs::remove(temp, ec);
  if (ec) {
    return std::unexpected(io_error(temp, ec));
  }
  return {};
}

std::string shown(const fs::path& p) {
  return archive_reader::lossy_utf8(p.string());
}

}  // namespace

// Looks at the text alone, never at the file system. The order of the tests matters: a share
// prefix also starts with a separator and would otherwise be reported as a plain root.
std::optional<std::string> first_unsafe_component(std::string_view path) {
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    // A share prefix: two separators, the server and the share name.
    std::size_t end = 2;
    // For "\\srv\share\x", `end` goes from 2 to 5 at the end of the server name, steps over the
    // separator to 6 and stops at 11, which gives "\\srv\share". A prefix that ends early returns
    // what there is.
    for (int part = 0; part < 2 && end <= path.size(); ++part) {
      while (end < path.size() && !sep(path[end])) {
        ++end;
      }
      if (part == 0 && end < path.size()) {
        ++end;
      }
    }
    return std::string(path.substr(0, end));
  }
  // No separator is required after the colon, so "C:x" is reported as well as "C:\x".
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return std::string(path.substr(0, 2));
  }
  if (!path.empty() && sep(path[0])) {
    return std::string("/");
  }
  std::size_t i = 0;
  // In "a/../b" the second pass sees bytes 2 to 4 and reports "..", even though the path as a
  // whole would stay inside. Just the exact component counts: "..." and "..a" pass, as do the
  // empty components of "a//b" or "a/". The bound includes path.size(), where substr still yields
  // a valid empty piece.
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && !sep(path[j])) {
      ++j;
    }
    if (path.substr(i, j - i) == "..") {
      return std::string("..");
    }
    i = j + 1;
  }
  return std::nullopt;
}

std::expected<bool, std::error_code> create_dir_inside(const fs::path& dir,
                                                       const fs::path& resolved_dest) {
  std::error_code ec;
  fs::path existing = dir;
  // Climbs to the nearest ancestor that exists, because only that part can be resolved before
  // anything is created. Links are not followed here, so one whose target is missing counts as
  // existing. A "no such file" error just means climbing further; other errors end the call.
  while (!fs::exists(fs::symlink_status(existing, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(ec);
    }
    if (!existing.has_parent_path() || existing.parent_path() == existing) {
      break;
    }
    existing = existing.parent_path();
  }
  const fs::path resolved_existing = fs::weakly_canonical(existing, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  // Has to come before create_directories, which would otherwise follow a link in the existing
  // part and create directories outside the destination.
  if (!is_inside(resolved_existing, resolved_dest)) {
    return false;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  // The first check could judge just the part that existed already; this one judges the whole
  // path.
  const fs::path resolved = fs::canonical(dir, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return is_inside(resolved, resolved_dest);
}

UnpackResult unpack_tar_with_system(const fs::path& bundle, const fs::path& dest, bool gzip) {
  // Owners and modes recorded in a bundle are never restored: as root, tar would otherwise
  // give files to whichever account built the archive.
  auto run = run_program("tar", {gzip ? "-xzf" : "-xf", bundle.string(), "--no-same-owner",
                                 "--no-same-permissions", "-C", dest.string()});
  if (run && run->exit_code == 0) {
    return {};
  }
  if (run) {
    logging::debug(fmt::format("System tar failed, falling back to native tar extraction: {}",
                               archive_reader::lossy_utf8(run->standard_error)),
                   {{"exit_code", run->exit_code}});
  } else if (run.error().not_found) {
    logging::debug("System tar binary not found, using native tar extraction");
  } else {
    logging::debug(fmt::format(
        "System tar binary failed to launch ({}), falling back to native tar extraction",
        run.error().cause.message()));
  }
  // Unlike unzip, tar has no exit code set apart here: every failure leads to the built-in reader.
  return extract_builtin(bundle, dest, gzip ? "tgz" : "tar", std::nullopt);
}

UnpackResult unpack(const fs::path& bundle, const fs::path& dest, std::string_view bundle_type,
                    bool restrict_dirs, bool /*ignore_ownership*/,
                    std::optional<std::uint64_t> max_extracted, std::size_t threads) {
  logging::debug("Unpacking bundle archive",
                 {{"bundle_type", bundle_type}, {"bundle", bundle}, {"dest", dest}});
  // Owner-only until the tree is secured: nobody else may reach an entry before it is judged.
  if (auto made = system::create_dir_secure(dest); !made) {
    return std::unexpected(io_error(dest, made.error()));
  }
  UnpackResult extracted;
  // Tests whether a limit was given, not its value, so a limit of 0 is still a limit.
  if (max_extracted) {
    // Only the built-in readers can count what they write.
    extracted = extract_builtin(bundle, dest, bundle_type, max_extracted);
  } else if (bundle_type == "zip") {
    extracted = unzip(bundle, dest);
  } else {
    extracted = unpack_tar_with_system(bundle, dest, bundle_type == "tgz");
  }
  if (!extracted) {
    return discard_rejected_tree(dest, std::move(extracted.error()));
  }
  // Runs before the strip, so the entries that get lifted are already secured.
  if (auto secured = secure_extracted_tree(dest, threads); !secured) {
    return secured;
  }
  if (auto stripped = strip_leading_directory(dest); !stripped) {
    return stripped;
  }
  // Must follow the strip: a lifted folder takes the place of dest and brings its own permissions
  // along, so opening dest any earlier would have changed a directory that is then removed.
  if (auto opened = open_extracted_tree(dest, restrict_dirs); !opened) {
    return std::unexpected(io_error(dest, opened.error()));
  }
  return {};
}

UnpackResult check_extraction_size(const fs::path& bundle, std::string_view bundle_type,
                                   std::uint64_t limit) {
  return archive_reader::check_declared_size(bundle, bundle_type, limit);
}

UnpackResult check_path_traversal(const fs::path& bundle, std::string_view bundle_type) {
  return archive_reader::check_entry_names(bundle, bundle_type);
}

UnpackResult reject_bundle_symlinks(const fs::path& dir) {
  auto walked = walk_tree(dir, [](const TreeEntry& entry) -> std::optional<UnpackError> {
    if (!fs::is_symlink(entry.status)) {
      return std::nullopt;
    }
    std::error_code read_ec;
    // An unreadable target does not excuse the link: it is rejected all the same, with an empty
    // target in the message.
    const fs::path target = fs::read_symlink(entry.path, read_ec);
    return UnpackError(
        fmt::format("Bundle rejected: archive contains symbolic link '{}' -> '{}'. Set "
                    "reject_symlinks_in_bundle: false to allow symlinks.",
                    shown(entry.relative), read_ec ? std::string() : shown(target)));
  });
  if (!walked) {
    return discard_rejected_tree(dir, std::move(walked.error()));
  }
  return {};
}

UnpackResult reject_bundle_path_traversal(const fs::path& dir) {
  std::error_code ec;
  // The root is resolved once, because link targets are compared in resolved form: if a parent of
  // `dir` were itself a link, an unresolved root would make links that stay inside look as if they
  // led out. A failure here returns before the walk and leaves the tree in place.
  const fs::path resolved_dir = fs::canonical(dir, ec);
  if (ec) {
    return std::unexpected(io_error(dir, ec));
  }
  // The walk never passes through a link, so every other entry lies inside by construction.
  auto walked = walk_tree(dir, [&](const TreeEntry& entry) -> std::optional<UnpackError> {
    if (!fs::is_symlink(entry.status)) {
      return std::nullopt;
    }
    auto resolved = resolve_entry(entry.path);
    if (!resolved) {
      return UnpackError(fmt::format("Bundle rejected: failed to canonicalize '{}': {}",
                                     shown(entry.relative), resolved.error().message()));
    }
    // With the root /d/x, a link to "../other" resolves to /d/other and is rejected, while one
    // that ends at /d/x/lib is kept.
    if (is_inside(*resolved, resolved_dir)) {
      return std::nullopt;
    }
    return UnpackError(fmt::format(
        "Bundle rejected: extracted entry '{}' resolves to '{}' outside destination '{}'; set "
        "reject_path_traversal_in_bundle: false to allow",
        shown(entry.relative), shown(*resolved), shown(resolved_dir)));
  });
  if (!walked) {
    return discard_rejected_tree(dir, std::move(walked.error()));
  }
  return {};
}

UnpackResult reject_bundle_unsafe_permissions(const fs::path&) {
  return {};
}

}  // namespace velmora::host_command
