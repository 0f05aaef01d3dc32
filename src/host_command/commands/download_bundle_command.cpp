/*
 * Brings a deployment's revision onto the host and leaves it extracted in the deployment's archive
 * directory. The execute method drives the run: it prunes old archives, then either copies an
 * earlier deployment's archive or downloads the revision, writes marker files, secures or unpacks
 * the result, checks the tree and finally records the deployment as the group's most recent.
 * Problems with reuse or with the markers are logged and the run goes on, while failures in the
 * other steps end it with a CommandError. The steps share no data in memory beyond the
 * constructor's arguments; they meet through paths derived from the group and deployment IDs.
 */
#include "host_command/commands/download_bundle_command.h"

#include <fmt/format.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "host_command/bundle_unpacker.h"
#include "host_command/extracted_tree.h"
#include "logging/log.h"
#include "system/secure_files.h"
#include "system/worker_pool.h"
#include "ulvax_clients/bluvo_client.h"

namespace velmora::host_command {
namespace fs = std::filesystem;
using deployment_specification::BluvoRevision;
using deployment_specification::GitHubRevision;
using deployment_specification::LocalRevision;
using deployment_specification::RevisionSource;

namespace {

// Both markers live in the deployment's root directory: the first tells whether the revision was
// downloaded or reused, the second holds the ETag a Bluvo download returned.
constexpr std::string_view kSourceMarker = ".bundle-source";
constexpr std::string_view kEtagMarker = ".bundle-etag";

CommandError error_of(std::error_code ec, const fs::path& path) {
  return CommandError::from_error_code(ec, path);
}

// A copied tree gets what an extracted one gets: judged and secured while only the agent can
// reach it, then opened up as configured.
std::expected<void, CommandError> secure_copied_tree(const fs::path& dir, bool restrict_dirs,
                                                     std::size_t threads) {
  // Securing has to succeed before the tree is opened up; on an error the function returns with
  // the opening step not run.
  if (auto secured = secure_extracted_tree(dir, threads); !secured) {
    return std::unexpected(CommandError(secured.error().text()));
  }
  if (auto opened = open_extracted_tree(dir, restrict_dirs); !opened) {
    return std::unexpected(error_of(opened.error(), dir));
  }
  return {};
}

// Writes a marker file; `restrict` keeps it owner-only, otherwise it is world-readable.
std::expected<void, std::error_code> write_marker(const fs::path& path, std::string_view content,
                                                  bool restrict) {
  if (auto w = system::write_file_secure(path, content); !w) {
    return w;
  }
  // The file is written owner-only first and widened afterwards. The permissions call replaces the
  // whole mode with 0644, so the result does not depend on the process umask.
  if (!restrict) {
    std::error_code ec;
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
    if (ec) {
      return std::unexpected(ec);
    }
  }
  return {};
}

// A failed removal is only logged, so that the caller can still return the reason the bundle was
// rejected. A bundle that is already gone is no error for fs::remove and gives no warning.
void remove_bundle_file(const fs::path& bundle) {
  std::error_code ec;
  fs::remove(bundle, ec);
  if (ec) {
    logging::warn("Failed to remove rejected bundle", {{"path", bundle}, {"error", ec.message()}});
  }
}

}  // namespace

// A deployment ID becomes part of a path, and this character set leaves no room for separators or
// dots. "d-A1" passes; "d-" is too short, and "d-a1" fails on its lower-case letter.
bool is_valid_deployment_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 64 || !id.starts_with("d-")) {
    return false;
  }
  for (char c : id.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

// Replaces the destination archive with a copy of the source and links the bundle file beside it.
// It stops at the first error and leaves whatever it had made so far, so the caller has to clean
// up, as reuse_archive does.
std::expected<void, std::error_code> copy_into_place(const fs::path& source_archive,
                                                     const fs::path& source_bundle,
                                                     const fs::path& dest_archive,
                                                     const fs::path& dest_bundle) {
  std::error_code ec;
  fs::create_directories(dest_archive.parent_path(), ec);
  if (ec) {
    return std::unexpected(ec);
  }
  // An archive left from an earlier attempt is removed first, so that its files cannot mix with
  // the copied revision.
  if (auto removed = remove_tree(dest_archive); !removed) {
    return removed;
  }
  // Owner-only until the copy has been secured like an extracted tree.
  if (auto made = system::create_dir_secure(dest_archive); !made) {
    return made;
  }
  if (auto copied = system::copy_dir_recursive(source_archive, dest_archive); !copied) {
    return copied;
  }
  // A hard link cannot be created over an existing name, so an old bundle goes first.
  // symlink_status does not follow links, which means a dangling symlink is found and removed too.
  if (fs::exists(fs::symlink_status(dest_bundle))) {
    fs::remove(dest_bundle, ec);
    if (ec) {
      return std::unexpected(ec);
    }
  }
  // A source without a bundle file is accepted, since a local directory revision is copied
  // straight into the archive directory. The hard link shares the data with the source bundle and
  // keeps it alive if the source name is deleted later.
  if (fs::exists(fs::symlink_status(source_bundle))) {
    fs::create_hard_link(source_bundle, dest_bundle, ec);
    if (ec) {
      return std::unexpected(ec);
    }
  }
  return {};
}

void carry_bundle_etag_forward(const fs::path& source_dir, const fs::path& dest_dir) {
  const fs::path source = source_dir / kEtagMarker;
  const fs::path dest = dest_dir / kEtagMarker;
  std::error_code ec;
  // A source without an ETag marker is normal, as only Bluvo downloads produce one, and is skipped
  // without a warning.
  if (!fs::exists(source, ec)) {
    return;
  }
  if (auto copied = system::copy_file_secure(source, dest); !copied) {
    logging::warn(
        fmt::format("Failed to carry the bundle ETag forward to the reused deployment: {}",
                    copied.error().message()),
        {{"source", source}, {"dest", dest}});
  }
}

// Runs its checks on the source before it touches the destination, so a refusal leaves the
// destination as it was. The returned string is a reason for the log: execute falls back to a
// download when it gets one.
std::expected<void, std::string> reuse_archive(const DeploymentArchives& archives,
                                               std::string_view group_id,
                                               std::string_view source_id, std::string_view dest_id,
                                               std::string_view appspec_filename) {
  if (!is_valid_deployment_id(source_id)) {
    return std::unexpected(
        fmt::format("Refusing to reuse archive: {} is not a well-formed deployment ID", source_id));
  }
  // With equal IDs, copy_into_place would delete the very archive it is about to copy.
  if (source_id == dest_id) {
    return std::unexpected(
        std::string("Refusing to reuse archive: source and destination deployment are the same"));
  }
  const fs::path source_archive = archives.archive_dir(group_id, source_id);
  std::error_code ec;
  if (!fs::is_directory(source_archive, ec)) {
    return std::unexpected(
        fmt::format("Cannot reuse archive: {} is not a directory", source_archive.string()));
  }
  // The error code must be looked at before the comparison below, because a failed open also
  // yields the end iterator and would be reported as an empty directory.
  const fs::directory_iterator first(source_archive, ec);
  if (ec) {
    return std::unexpected(error_of(ec, source_archive).message());
  }
  if (first == fs::directory_iterator()) {
    return std::unexpected(
        fmt::format("Cannot reuse archive: {} is empty", source_archive.string()));
  }
  // The name is joined to the archive path next, so it must be a relative path that stays inside
  // the archive.
  if (!system::is_safe_relative_path(appspec_filename)) {
    return std::unexpected(
        fmt::format("Cannot reuse archive: unsafe AppSpec path \"{}\"", appspec_filename));
  }
  const fs::path source_appspec = source_archive / appspec_filename;
  if (!fs::exists(source_appspec, ec)) {
    return std::unexpected(
        fmt::format("Cannot reuse archive: incomplete, no AppSpec at {}", source_appspec.string()));
  }
  // Both paths are made canonical so that symlinks are resolved before they are compared; an
  // archive directory that links to a place outside the group is then refused.
  const fs::path group_dir = archives.root() / group_id;
  const fs::path resolved_group = fs::canonical(group_dir, ec);
  if (ec) {
    return std::unexpected(error_of(ec, group_dir).message());
  }
  const fs::path resolved_source = fs::canonical(source_archive, ec);
  if (ec) {
    return std::unexpected(error_of(ec, source_archive).message());
  }
  // Compares path components, not characters. For the group /r/g, the source /r/g/d-1 uses up the
  // whole group path and is accepted, while /r/g2/d-1 differs at "g" and is refused, although its
  // text begins with "/r/g".
  const auto [group_end, unused] = std::mismatch(resolved_group.begin(), resolved_group.end(),
                                                 resolved_source.begin(), resolved_source.end());
  if (group_end != resolved_group.end()) {
    return std::unexpected(fmt::format("Cannot reuse archive: {} resolves outside {}",
                                       resolved_source.string(), resolved_group.string()));
  }

  const fs::path dest_archive = archives.archive_dir(group_id, dest_id);
  const fs::path dest_bundle = archives.artifact_bundle_path(group_id, dest_id);
  auto placed = copy_into_place(source_archive, archives.artifact_bundle_path(group_id, source_id),
                                dest_archive, dest_bundle);
  // The copy may have stopped at any point, so both the archive and the bundle link are removed
  // before the caller downloads to the same paths. Trouble in the cleanup is only logged, and the
  // error returned is the one from the copy.
  if (!placed) {
    logging::warn(
        fmt::format("Archive reuse failed, discarding partial state: {}", placed.error().message()),
        {{"source", source_archive}});
    if (fs::exists(fs::symlink_status(dest_archive))) {
      if (auto removed = remove_tree(dest_archive); !removed) {
        logging::warn(fmt::format("Failed to clean partial archive: {}", removed.error().message()),
                      {{"path", dest_archive}});
      }
    }
    if (fs::exists(fs::symlink_status(dest_bundle))) {
      fs::remove(dest_bundle, ec);
      if (ec) {
        logging::warn(fmt::format("Failed to clean partial bundle: {}", ec.message()),
                      {{"path", dest_bundle}});
      }
    }
    return std::unexpected(placed.error().message());
  }
  // copy_into_place handles only the archive directory and the bundle file, so the ETag marker in
  // the deployment root has to be carried over separately.
  const fs::path source_dir = archives.deployment_root_dir(group_id, source_id);
  const fs::path dest_dir = archives.deployment_root_dir(group_id, dest_id);
  carry_bundle_etag_forward(source_dir, dest_dir);
  logging::debug("Reused deployment archive", {{"source", source_dir}, {"dest", dest_dir}});
  return {};
}

void record_bundle_source(const fs::path& deployment_dir, std::string_view marker, bool restrict) {
  const fs::path path = deployment_dir / kSourceMarker;
  if (auto w = write_marker(path, marker, restrict); !w) {
    logging::warn(fmt::format("Failed to record bundle source marker: {}", w.error().message()),
                  {{"path", path}});
  }
}

// The clock is kept by reference and must outlive the command.
DownloadCommand::DownloadCommand(std::shared_ptr<const ulvax_clients::BluvoClient> client,
                                 std::shared_ptr<const DeploymentArchives> archives,
                                 std::shared_ptr<const config::AgentConfig> config,
                                 system::Clock& clock)
    : client_(std::move(client)),
      archives_(std::move(archives)),
      config_(std::move(config)),
      clock_(clock) {}

std::string DownloadCommand::bundle_type(const DeploymentSpec& spec) {
  if (const auto* github = std::get_if<GitHubRevision>(&spec.revision)) {
    // Without a type the zip archive is fetched, so it is unpacked as the zip it is.
    return github->bundle_type.value_or("zip");
  }
  if (const auto* bluvo = std::get_if<BluvoRevision>(&spec.revision)) {
    return bluvo->bundle_type;
  }
  // This line relies on the revision being one of three kinds; with a fourth alternative in the
  // variant, std::get would throw here.
  return std::get<LocalRevision>(spec.revision).bundle_type;
}

// Fetches the revision and returns an ETag only for a Bluvo source; the others return an empty
// optional on success. The bundle lands at the deployment's bundle path for unpack_bundle, except
// for a local directory.
std::expected<std::optional<std::string>, CommandError> DownloadCommand::download(
    const DeploymentSpec& spec) {
  const std::string& group = spec.deployment_group_id;
  const std::string& id = spec.deployment_id;
  const fs::path bundle = archives_->artifact_bundle_path(group, id);
  if (const auto* bluvo = std::get_if<BluvoRevision>(&spec.revision)) {
    if (!client_) {
      return std::unexpected(CommandError("Bluvo client not configured for Bluvo revision source"));
    }
    BluvoDownloader downloader(bluvo->bucket, bluvo->key, bundle, bluvo->version, bluvo->etag,
                               *client_);
    auto etag = downloader.download_returning_etag();
    if (!etag) {
      return std::unexpected(CommandError(etag.error().message()));
    }
    return *etag;
  }
  if (const auto* local = std::get_if<LocalRevision>(&spec.revision)) {
    DownloadResult r;
    // A directory has nothing to unpack, so it is copied directly into the archive directory, and
    // execute skips unpack_bundle for this source.
    if (spec.revision_source == RevisionSource::LocalDirectory) {
      r = LocalDirectoryDownloader(local->location, archives_->archive_dir(group, id),
                                   copy_threads())
              .download();
    } else {
      r = LocalFileDownloader(local->location, bundle).download();
    }
    if (!r) {
      return std::unexpected(CommandError(r.error().message()));
    }
    return std::nullopt;
  }
  const auto& github = std::get<GitHubRevision>(spec.revision);
  // Other types are refused before anything is fetched. A missing type is allowed and means zip,
  // which must stay in step with the default in bundle_type, because the unpacker goes by that
  // one.
  if (github.bundle_type && *github.bundle_type != "zip" && *github.bundle_type != "tar") {
    return std::unexpected(CommandError(fmt::format(
        "GitHub revision specified with bundle_type other than zip or tar [bundle_type={}]",
        *github.bundle_type)));
  }
  const bool zip = !github.bundle_type || *github.bundle_type == "zip";
  GitHubDownloader downloader =
      github.access_token
          ? GitHubDownloader::authenticated(github.account, github.repository, github.commit_id,
                                            bundle, *github.access_token, config_->proxy_uri, zip,
                                            clock_)
          : GitHubDownloader::anonymous(github.account, github.repository, github.commit_id, bundle,
                                        config_->proxy_uri, zip, clock_);
  if (auto r = downloader.download(); !r) {
    return std::unexpected(CommandError(r.error().message()));
  }
  return std::nullopt;
}

std::size_t DownloadCommand::copy_threads() const {
  return system::worker_count(config_->copy_threads);
}

// Unpacks the downloaded bundle into an archive directory cleared of earlier content. The
// configured checks read the bundle before extraction starts, so a rejected one leaves no
// extracted files behind.
std::expected<void, CommandError> DownloadCommand::unpack_bundle(const DeploymentSpec& spec) {
  const auto& hardening = config_->hardening;
  const fs::path bundle =
      archives_->artifact_bundle_path(spec.deployment_group_id, spec.deployment_id);
  const fs::path dest = archives_->archive_dir(spec.deployment_group_id, spec.deployment_id);
  const std::string type = bundle_type(spec);
  if (auto removed = remove_tree(dest); !removed) {
    return std::unexpected(error_of(removed.error(), dest));
  }
  // Starts out as success, so with both checks switched off the code goes straight on to
  // unpacking.
  UnpackResult checked;
  if (config_->archive_max_extraction_size) {
    checked = check_extraction_size(bundle, type, *config_->archive_max_extraction_size);
  }
  // Runs only if the size check passed or was not configured, which keeps an earlier size error
  // from being overwritten.
  if (checked && hardening.reject_path_traversal_in_bundle) {
    checked = check_path_traversal(bundle, type);
  }
  // A rejected bundle is deleted from the host. A failure in the unpacking below leaves the bundle
  // file where it is.
  if (!checked) {
    remove_bundle_file(bundle);
    return std::unexpected(CommandError(checked.error().text()));
  }
  // The size limit is passed along again, so the unpacker receives it in addition to the check
  // made beforehand.
  if (auto r = unpack(bundle, dest, type, hardening.restrict_agent_dir_permissions,
                      hardening.ignore_ownership_in_bundle, config_->archive_max_extraction_size,
                      copy_threads());
      !r) {
    return std::unexpected(CommandError(r.error().text()));
  }
  return {};
}

std::expected<void, CommandError> DownloadCommand::execute(const DeploymentSpec& spec) {
  const std::string& group = spec.deployment_group_id;
  const std::string& id = spec.deployment_id;
  const fs::path deployment_dir = archives_->deployment_root_dir(group, id);
  const fs::path archive_dir = archives_->archive_dir(group, id);
  const auto& hardening = config_->hardening;

  // Pruning comes before anything is fetched or copied for this deployment, and a failure here
  // ends the command.
  if (auto pruned = archives_->cleanup_old_archives(group, deployment_dir); !pruned) {
    return std::unexpected(error_of(pruned.error(), archives_->root() / group));
  }
  logging::debug("Executing DownloadBundle command");

  // Reuse is an optional shortcut: when it is switched off or refused, the flag stays false and
  // the revision is downloaded as usual.
  bool reused = false;
  if (spec.reuse_archive_from_deployment_id) {
    const std::string& source = *spec.reuse_archive_from_deployment_id;
    if (!config_->enable_archive_reuse) {
      logging::debug(
          "Deployment spec requests archive reuse but enable_archive_reuse is off; downloading",
          {{"source", source}});
    } else if (auto r = reuse_archive(*archives_, group, source, id, spec.appspec_filename); r) {
      logging::info("Reusing on-host archive instead of downloading",
                    {{"source_deployment_id", source}, {"deployment_id", id}});
      reused = true;
    } else {
      logging::warn(
          fmt::format("Archive reuse unavailable, falling back to download: {}", r.error()),
          {{"source_deployment_id", source}});
    }
  }

  // Stays empty after a reuse, so the marker step below does not overwrite the ETag that
  // reuse_archive carried over.
  std::optional<std::string> etag;
  if (!reused) {
    auto downloaded = download(spec);
    if (!downloaded) {
      return std::unexpected(downloaded.error());
    }
    etag = *downloaded;
  }
  const bool restrict = hardening.restrict_agent_dir_permissions;
  record_bundle_source(deployment_dir, reused ? kBundleSourceArchiveReuse : kBundleSourceDownloaded,
                       restrict);
  // The ETag marker is not needed for the rest of this run, so a failed write is logged and does
  // not fail the deployment.
  if (etag) {
    const fs::path path = deployment_dir / kEtagMarker;
    if (auto w = write_marker(path, *etag, restrict); !w) {
      logging::warn(fmt::format("Failed to persist bundle ETag: {}", w.error().message()),
                    {{"path", path}});
    }
  }
  logging::info(
      "Bundle downloaded",
      {{"revision_source", deployment_specification::revision_source_name(spec.revision_source)},
       {"deployment_id", id}});

  // Each origin needs different work: a reused copy is secured and then opened up, a local
  // directory only has to be opened up, and a bundle file still has to be unpacked.
  if (reused) {
    if (auto r = secure_copied_tree(archive_dir, restrict, copy_threads()); !r) {
      return r;
    }
  } else if (spec.revision_source == RevisionSource::LocalDirectory) {
    // The copy secured each entry as it made it.
    if (auto opened = open_extracted_tree(archive_dir, restrict); !opened) {
      return std::unexpected(error_of(opened.error(), archive_dir));
    }
  } else if (auto r = unpack_bundle(spec); !r) {
    return r;
  }
  // These two checks look at the finished tree, so they also cover reused archives and copied
  // directories, which never pass through the bundle checks in unpack_bundle.
  if (hardening.reject_symlinks_in_bundle) {
    if (auto r = reject_bundle_symlinks(archive_dir); !r) {
      return std::unexpected(CommandError(r.error().text()));
    }
  }
  if (hardening.reject_path_traversal_in_bundle) {
    if (auto r = reject_bundle_path_traversal(archive_dir); !r) {
      return std::unexpected(CommandError(r.error().text()));
    }
  }

  const fs::path& instructions = archives_->instructions_dir();
  // The group's most-recent record is kept in this directory, so it has to exist before
  // update_most_recent is called below.
  if (auto made = system::create_dir(instructions, restrict); !made) {
    return std::unexpected(error_of(made.error(), instructions));
  }
  logging::debug(fmt::format("Instructions directory created at {}", instructions.string()));

  const fs::path appspec = archive_dir / spec.appspec_filename;
  std::error_code ec;
  // An error while looking the file up also counts as missing, since exists then returns false and
  // the error code is not examined.
  if (!fs::exists(appspec, ec)) {
    return std::unexpected(CommandError(fmt::format(
        "The deployment failed because the specified file does not exist at the expected "
        "location: {}. Verify that your AppSpec file is named correctly and that it is in the "
        "root directory of the revision's source code.",
        appspec.string())));
  }
  // Comes last, so that a deployment which failed an earlier step is not recorded as the most
  // recent one. For a group "g1" the error names the file "g1_most_recent_install".
  if (auto r = archives_->update_most_recent(group, deployment_dir); !r) {
    return std::unexpected(
        error_of(r.error(), archives_->instructions_dir() / (group + "_most_recent_install")));
  }
  return {};
}

}  // namespace velmora::host_command
