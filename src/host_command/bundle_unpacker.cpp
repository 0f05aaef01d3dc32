#include "host_command/bundle_unpacker.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "host_command/unpack_archive.h"
#include "host_command/unpack_process.h"
#include "logging/log.h"
#include "system/secure_files.h"

namespace velmora::host_command {
namespace fs = std::filesystem;
namespace {

constexpr int kUnzipDiskFull = 50;

UnpackError io_error(std::error_code ec) {
  return UnpackError(ec.message());
}

bool is_inside(const fs::path& resolved, const fs::path& resolved_root) {
  auto [root_end, path_end] =
      std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  return root_end == resolved_root.end();
}

UnpackResult unzip(const fs::path& bundle, const fs::path& dest) {
  auto run = run_program("unzip", {"-o", bundle.string(), "-d", dest.string()});
  if (run && run->exit_code == 0) {
    return {};
  }
  if (run && run->exit_code == kUnzipDiskFull) {
    std::error_code ignored;
    fs::remove_all(dest, ignored);
    return std::unexpected(UnpackError("The disk is (or was) full during extraction."));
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
  std::error_code ec;
  const fs::path resolved = fs::canonical(dest, ec);
  if (ec) {
    return std::unexpected(io_error(ec));
  }
  return archive_reader::extract_zip(bundle, resolved);
}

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
    if (++count > 1) {
      return {};
    }
    if (fs::is_directory(it->symlink_status())) {
      single = it->path();
    }
  }
  if (ec) {
    return std::unexpected(io_error(ec));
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
    return std::unexpected(io_error(ec));
  }
  if (!has_appspec) {
    return {};
  }
  logging::debug("Stripping leading directory from archive bundle contents.");
  const fs::path temp = dest.parent_path() / "deployment-archive-temp";
  if (fs::exists(fs::symlink_status(temp))) {
    fs::remove_all(temp, ec);
    if (ec) {
      return std::unexpected(io_error(ec));
    }
  }
  const fs::path inner = single->filename();
  fs::rename(dest, temp, ec);
  if (!ec) {
    fs::rename(temp / inner, dest, ec);
  }
  if (!ec) {
    fs::remove(temp, ec);
  }
  if (ec) {
    return std::unexpected(io_error(ec));
  }
  return {};
}

// Removes a tree a post-extraction check rejected; the check's own failure is what is reported.
UnpackResult discard_rejected(const fs::path& dir, UnpackError failure) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    logging::error(fmt::format("Failed to remove rejected bundle directory {}: {}", dir.string(),
                               ec.message()));
  }
  return std::unexpected(std::move(failure));
}

UnpackError walk_error(std::error_code ec) {
  return UnpackError(fmt::format("failed to walk extracted bundle: {}", ec.message()));
}

std::string shown(const fs::path& p) {
  return archive_reader::lossy_utf8(p.string());
}

}  // namespace

std::optional<std::string> first_unsafe_component(std::string_view path) {
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    // A share prefix: two separators, the server and the share name.
    std::size_t end = 2;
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
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return std::string(path.substr(0, 2));
  }
  if (!path.empty() && sep(path[0])) {
    return std::string("/");
  }
  std::size_t i = 0;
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
  if (!is_inside(resolved_existing, resolved_dest)) {
    return false;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  const fs::path resolved = fs::canonical(dir, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return is_inside(resolved, resolved_dest);
}

UnpackResult unpack_tar_with_system(const fs::path& bundle, const fs::path& dest, bool gzip,
                                    bool ignore_ownership) {
  std::vector<std::string> args{gzip ? "-xzf" : "-xf", bundle.string()};
  if (ignore_ownership) {
    args.emplace_back("--no-same-owner");
  }
  args.emplace_back("-C");
  args.push_back(dest.string());
  auto run = run_program("tar", args);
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
  std::error_code ec;
  const fs::path resolved = fs::canonical(dest, ec);
  if (ec) {
    return std::unexpected(io_error(ec));
  }
  return archive_reader::extract_tar(bundle, resolved, gzip);
}

UnpackResult unpack(const fs::path& bundle, const fs::path& dest, std::string_view bundle_type,
                    bool restrict_dirs, bool ignore_ownership) {
  logging::debug("Unpacking bundle archive",
                 {{"bundle_type", bundle_type}, {"bundle", bundle}, {"dest", dest}});
  if (auto made = system::create_dir(dest, restrict_dirs); !made) {
    return std::unexpected(io_error(made.error()));
  }
  UnpackResult extracted;
  if (bundle_type == "zip") {
    extracted = unzip(bundle, dest);
  } else {
    extracted = unpack_tar_with_system(bundle, dest, bundle_type == "tgz", ignore_ownership);
  }
  if (!extracted) {
    return extracted;
  }
  return strip_leading_directory(dest);
}

UnpackResult check_extraction_size(const fs::path& bundle, std::string_view bundle_type,
                                   std::uint64_t limit) {
  return archive_reader::check_declared_size(bundle, bundle_type, limit);
}

UnpackResult check_path_traversal(const fs::path& bundle, std::string_view bundle_type) {
  return archive_reader::check_entry_names(bundle, bundle_type);
}

UnpackResult reject_bundle_symlinks(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink()) {
      continue;
    }
    std::error_code read_ec;
    const fs::path target = fs::read_symlink(it->path(), read_ec);
    return discard_rejected(
        dir, UnpackError(fmt::format("Bundle rejected: archive contains symbolic link '{}' -> "
                                     "'{}'. Set reject_symlinks_in_bundle: false to allow "
                                     "symlinks.",
                                     shown(it->path().lexically_relative(dir)),
                                     read_ec ? std::string() : shown(target))));
  }
  if (ec) {
    return discard_rejected(dir, walk_error(ec));
  }
  return {};
}

UnpackResult reject_bundle_path_traversal(const fs::path& dir) {
  std::error_code ec;
  const fs::path resolved_dir = fs::canonical(dir, ec);
  if (ec) {
    return std::unexpected(io_error(ec));
  }
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(dir);
    std::error_code resolve_ec;
    const fs::path resolved = fs::canonical(it->path(), resolve_ec);
    if (resolve_ec) {
      return discard_rejected(
          dir, UnpackError(fmt::format("Bundle rejected: failed to canonicalize '{}': {}",
                                       shown(relative), resolve_ec.message())));
    }
    if (!is_inside(resolved, resolved_dir)) {
      return discard_rejected(
          dir, UnpackError(fmt::format(
                   "Bundle rejected: extracted entry '{}' resolves to '{}' outside destination "
                   "'{}'; set reject_path_traversal_in_bundle: false to allow",
                   shown(relative), shown(resolved), shown(resolved_dir))));
    }
  }
  if (ec) {
    return discard_rejected(dir, walk_error(ec));
  }
  return {};
}

UnpackResult reject_bundle_unsafe_permissions(const fs::path&) {
  return {};
}

}  // namespace velmora::host_command
