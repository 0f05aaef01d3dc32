/*
 * Turns the deploy-local options into a checked PreparedDeployment and runs it. run_deploy_local
 * calls prepare_local_deployment, which parses the location and hands it to the prepare step for
 * object-store, GitHub or path bundles; each checks its options, fills a spec from base_spec and
 * wraps it with prepared. Refusals travel back as a Failure carrying the exit status, and still
 * reach finish_run, as a RunRecord without events. The event helpers depend on the requested list
 * alone; local_run.cpp uses them too, so changing the default order or run_list changes what is
 * executed there.
 */
#include "main/deploy_local.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ostream>
#include <variant>

#include <fmt/format.h>

#include "application_specification/app_spec.h"
#include "config/region.h"
#include "deployment_specification/deployment_spec.h"
#include "host_command/bundle_downloader/bundle_location.h"
#include "main/local_run.h"
#include "main/result_document.h"
#include "system/secure_files.h"
#include "system/secure_files_platform.h"
#include "ulvax_clients/bluvo_client.h"
#include "ulvax_clients/credentials.h"

namespace velmora::main {
namespace {

// The order matters: it is the run order when no events are requested, with DownloadBundle fourth
// and Install sixth. hook_mapping in local_run.cpp starts from the same names.
constexpr std::array<std::string_view, 11> kDefaultEvents = {
    "BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop",
    "DownloadBundle",     "BeforeInstall",     "Install",
    "AfterInstall",       "ApplicationStart",  "ValidateService",
    "BeforeAllowTraffic", "AfterAllowTraffic"};

bool contains(const std::vector<std::string>& events, std::string_view name) {
  return std::ranges::find(events, name) != events.end();
}

// Whether any event before the first `anchor` is one of `late`.
bool late_event_before(const std::vector<std::string>& events, std::string_view anchor,
                       std::initializer_list<std::string_view> late) {
  // Only the part before the first anchor counts, so a repeated anchor changes nothing. Were the
  // anchor absent, the whole list would be searched, which is why the callers test contains first.
  const auto first = std::ranges::find(events, anchor);
  return std::any_of(events.begin(), first, [&](const std::string& e) {
    return std::ranges::find(late, e) != late.end();
  });
}

}  // namespace

// Returns the error text, or nullopt for an accepted order. One anchor is used: DownloadBundle if
// listed, otherwise Install. {"Install", "DownloadBundle"} is refused because Install stands
// before the anchor, while {"ApplicationStop", "DownloadBundle", "Install"} passes.
std::optional<std::string> validate_event_ordering(const std::vector<std::string>& events) {
  constexpr std::string_view kEarly = "BeforeBlockTraffic,AfterBlockTraffic,ApplicationStop";
  if (contains(events, "DownloadBundle")) {
    if (late_event_before(events, "DownloadBundle",
                          {"Install", "AfterInstall", "ApplicationStart", "ValidateService",
                           "BeforeAllowTraffic", "AfterAllowTraffic"})) {
      return fmt::format(
          "The only events that can be specified before DownloadBundle are {}. Please fix the "
          "order of your specified events",
          kEarly);
    }
  } else if (contains(events, "Install")) {
    if (late_event_before(events, "Install",
                          {"AfterInstall", "ApplicationStart", "ValidateService",
                           "BeforeAllowTraffic", "AfterAllowTraffic"})) {
      return fmt::format(
          "The only events that can be specified before Install are {},DownloadBundle,"
          "BeforeInstall. Please fix the order of your specified events",
          kEarly);
    }
  }
  // A list with neither anchor passes in any order, since run_list puts both commands ahead of it.
  return std::nullopt;
}

std::vector<std::string> ordered_lifecycle_events(
    const std::optional<std::vector<std::string>>& events) {
  // An empty list has to fall back as well; otherwise run_list would yield just DownloadBundle and
  // Install, and no hook would run.
  if (events && !events->empty())
    return *events;
  return {kDefaultEvents.begin(), kDefaultEvents.end()};
}

std::vector<std::string> run_list(const std::optional<std::vector<std::string>>& events) {
  const std::vector<std::string> ordered = ordered_lifecycle_events(events);
  std::vector<std::string> list;
  // Missing commands go to the front, DownloadBundle before Install, so {"ApplicationStart"}
  // becomes DownloadBundle, Install, ApplicationStart.
  if (!contains(ordered, "DownloadBundle"))
    list.emplace_back("DownloadBundle");
  if (!contains(ordered, "Install"))
    list.emplace_back("Install");
  list.insert(list.end(), ordered.begin(), ordered.end());
  // Both searches succeed because missing names were added above, so the iterators can be compared
  // and swapped without a check against end().
  const auto download = std::ranges::find(list, "DownloadBundle");
  const auto install = std::ranges::find(list, "Install");
  // Needed when DownloadBundle was requested without Install: {"ApplicationStop",
  // "DownloadBundle"} has become Install, ApplicationStop, DownloadBundle, and the swap gives
  // DownloadBundle, ApplicationStop, Install. Events in between keep their places.
  if (install < download)
    std::iter_swap(install, download);
  return list;
}

namespace {

namespace fs = std::filesystem;
namespace ds = deployment_specification;
namespace hc = host_command;

// Status 2 marks a refused option or bundle; failures of the environment build a Failure with
// status 1 directly instead.
Failure validation(std::string_view text) {
  return {2, fmt::format("Validation error: {}", text)};
}

// The comparison is exact, so lower-case spellings are refused. The accepted text goes into the
// spec unchanged through base_spec.
std::optional<Failure> check_file_exists_behavior(std::string_view behavior) {
  if (behavior == "DISALLOW" || behavior == "OVERWRITE" || behavior == "RETAIN") {
    return std::nullopt;
  }
  return validation(fmt::format(
      "invalid --file-exists-behavior '{}'. Must be one of: DISALLOW, OVERWRITE, RETAIN",
      behavior));
}

// Covers more than events: the group name is checked first, then the AppSpec name, then the event
// order, and the first problem found is the one reported. prepare_path relies on this having run
// before it joins the AppSpec name to the bundle path.
std::optional<Failure> check_events(const DeployLocal& options) {
  // The group names a directory below the deployment root and the AppSpec name a file inside the
  // revision; neither may lead elsewhere.
  if (!system::is_safe_path_component(options.deployment_group)) {
    return validation(
        fmt::format("invalid --deployment-group '{}'. Must be a single directory name",
                    options.deployment_group));
  }
  if (!system::is_safe_relative_path(options.appspec_filename)) {
    return validation(
        fmt::format("invalid --appspec-filename '{}'. Must be a relative path inside the bundle",
                    options.appspec_filename));
  }
  if (!options.events)
    return std::nullopt;
  if (auto error = validate_event_ordering(*options.events))
    return validation(*error);
  return std::nullopt;
}

// Fills the fields that do not depend on where the bundle comes from. Callers must still set
// revision and revision_source. The group option becomes the group's ID, which local_run.cpp uses
// for the lock, the history file and the archive directory.
ds::DeploymentSpec base_spec(const DeployLocal& options) {
  ds::DeploymentSpec spec;
  spec.deployment_id = local_deployment_id();
  spec.deployment_group_id = options.deployment_group;
  spec.deployment_group_name = options.deployment_group_name;
  // Without an application name the location stands in, exactly as it was typed.
  spec.application_name = options.application_name.value_or(options.location);
  spec.deployment_creator = "local-user";
  spec.deployment_type = "IN_PLACE";
  spec.appspec_filename = options.appspec_filename;
  spec.file_exists_behavior = options.file_exists_behavior;
  return spec;
}

// Starts with the values of a bundle that needs no client, region or directory handling;
// prepare_bluvo and prepare_path overwrite those that differ. The type is a separate parameter
// because prepare_github may deploy another type than the one requested.
PreparedDeployment prepared(const DeployLocal& options, ds::DeploymentSpec spec,
                            std::string bundle_type) {
  return {.spec = std::move(spec),
          .client = nullptr,
          .region = "",
          .bundle = options.location,
          .bundle_type = std::move(bundle_type),
          .is_directory = false,
          .events = options.events,
          .rollback_of = std::nullopt};
}

// Checks the options before loading credentials, so a mistyped option is reported without any
// credential or region lookup. The client it creates is carried in the result for the dispatcher
// to use.
std::expected<PreparedDeployment, Failure> prepare_bluvo(const config::AgentConfig& config,
                                                         const DeployLocal& options,
                                                         const hc::BluvoLocation& location) {
  if (auto bad = check_file_exists_behavior(options.file_exists_behavior))
    return std::unexpected(*bad);
  const std::string& type = options.bundle_type;
  // "directory", the default of the option, is refused here, so an object-store bundle needs its
  // archive type given explicitly.
  if (type != "tar" && type != "tgz" && type != "zip") {
    return std::unexpected(validation(fmt::format(
        "invalid bundle type '{}' for an Bluvo bundle. Must be one of: tar, tgz, zip", type)));
  }
  if (auto bad = check_events(options))
    return std::unexpected(*bad);

  // From here on failures have status 1: the options are accepted, and what stops the deployment
  // is the host's configuration or environment.
  auto credentials = ulvax_clients::Credentials::load(config.on_premises_config_file);
  if (!credentials) {
    return std::unexpected(Failure{1, fmt::format("Failed to resolve credentials for Bluvo "
                                                  "download: {}",
                                                  credentials.error().text())});
  }
  // A region that came with the credentials wins; resolve_region is asked only when there is none.
  // The result is written back into the credentials because both the client below and the returned
  // deployment take the region from there.
  if (credentials->region.empty()) {
    auto region = config::resolve_region(config.disable_imds_v1);
    if (!region) {
      return std::unexpected(
          Failure{1, fmt::format("Failed to resolve Ulvax region for Bluvo bundle download: {}. "
                                 "Set ULVAX_REGION or configure 'region' in the on-premises "
                                 "config.",
                                 region.error().text())});
    }
    credentials->region = *region;
  }
  ulvax_clients::BluvoClientConfig client_config;
  client_config.proxy_uri = config.proxy_uri;
  // The directory is set only when wire logging is on; otherwise the client configuration keeps
  // its default.
  if (config.log_ulvax_wire)
    client_config.wire_log_dir = config.log_dir;
  client_config.program_name = config.program_name;
  client_config.use_fips = config.use_fips_mode;
  auto client = ulvax_clients::BluvoClient::create(*credentials, client_config);
  if (!client) {
    return std::unexpected(
        Failure{1, fmt::format("Failed to create Bluvo client: {}", client.error().text())});
  }

  ds::DeploymentSpec spec = base_spec(options);
  spec.revision = ds::BluvoRevision{.bucket = location.bucket,
                                    .key = location.key,
                                    .bundle_type = type,
                                    .version = std::nullopt,
                                    .etag = std::nullopt};
  // The source must name the same kind as the revision set just above; each prepare step sets the
  // two as a pair.
  spec.revision_source = ds::RevisionSource::Bluvo;
  PreparedDeployment out = prepared(options, std::move(spec), type);
  out.client = std::move(*client);
  out.region = credentials->region;
  return out;
}

// Only builds the specification; no client is created and the region stays empty.
std::expected<PreparedDeployment, Failure> prepare_github(const DeployLocal& options,
                                                          const hc::GitHubLocation& location,
                                                          const std::optional<std::string>& token) {
  if (auto bad = check_file_exists_behavior(options.file_exists_behavior))
    return std::unexpected(*bad);
  // Anything but "tar" becomes "zip" rather than an error, so "tgz" and the default "directory"
  // both deploy as zip. The same value goes into the revision and the result, which keeps the two
  // in agreement.
  const std::string type = options.bundle_type == "tar" ? "tar" : "zip";
  if (auto bad = check_events(options))
    return std::unexpected(*bad);

  ds::DeploymentSpec spec = base_spec(options);
  // Whether access is anonymous follows from a token being given at all, not from its content.
  spec.revision = ds::GitHubRevision{.account = location.account,
                                     .repository = location.repository,
                                     .commit_id = location.reference,
                                     .access_token = token,
                                     .bundle_type = type,
                                     .anonymous = !token.has_value()};
  spec.revision_source = ds::RevisionSource::GitHub;
  return prepared(options, std::move(spec), type);
}

// Checks run from the path itself to the options and then to the AppSpec, so a missing bundle is
// reported before a bad option. With check_appspec false a directory's AppSpec is neither looked
// for nor parsed.
std::expected<PreparedDeployment, Failure> prepare_path(const DeployLocal& options,
                                                        std::ostream& err, bool check_appspec) {
  const fs::path path(options.location);
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; a path that cannot be examined is
  // reported as not found. Links are followed, so a link to a directory counts as a directory.
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return std::unexpected(validation(fmt::format("bundle not found: {}", options.location)));
  }
  const bool is_directory = fs::is_directory(status);
  // Refuses things that exist but cannot be a bundle, such as sockets and devices.
  if (!is_directory && !fs::is_regular_file(status)) {
    return std::unexpected(validation(
        fmt::format("bundle path is not a regular file or directory: {}", options.location)));
  }
  if (auto bad = check_file_exists_behavior(options.file_exists_behavior))
    return std::unexpected(*bad);
  const std::string& type = options.bundle_type;
  if (type != "tar" && type != "tgz" && type != "zip" && type != "directory") {
    return std::unexpected(validation(
        fmt::format("invalid bundle type '{}'. Must be one of: tar, tgz, zip, directory", type)));
  }
  // The declared type must match what is on disk. For a file named app.zip the default type
  // "directory" ends here, and "--type zip" is needed.
  if (!is_directory && type == "directory") {
    return std::unexpected(
        validation("location is a file but bundle type is 'directory'. Use --type tar, tgz, or "
                   "zip"));
  }
  if (is_directory && type != "directory") {
    return std::unexpected(validation(fmt::format(
        "location is a directory but bundle type is '{}'. Use --type directory", type)));
  }
  if (auto bad = check_events(options))
    return std::unexpected(*bad);

  // Only a directory can be read at this point. An archive's AppSpec is checked by
  // run_local_deployment once DownloadBundle has extracted it.
  if (is_directory && check_appspec) {
    const fs::path appspec_path = path / options.appspec_filename;
    std::error_code appspec_ec;
    // Tested separately from parsing so that a missing AppSpec gets its own message instead of a
    // parse error.
    const fs::file_status appspec_status = fs::status(appspec_path, appspec_ec);
    if (appspec_ec || !fs::exists(appspec_status)) {
      return std::unexpected(validation(fmt::format("{} not found in bundle directory: {}",
                                                    options.appspec_filename, options.location)));
    }
    const auto appspec = application_specification::AppSpec::from_revision_file(path, appspec_path);
    if (!appspec) {
      return std::unexpected(validation(
          fmt::format("failed to parse {}: {}", options.appspec_filename, appspec.error().text())));
    }
    // Undefined events only produce warnings; the deployment goes on.
    validate_appspec_hooks(*appspec, options.appspec_filename, options.events, err);
  }

  ds::DeploymentSpec spec = base_spec(options);
  spec.revision = ds::LocalRevision{.location = options.location, .bundle_type = type};
  spec.revision_source =
      is_directory ? ds::RevisionSource::LocalDirectory : ds::RevisionSource::LocalFile;
  PreparedDeployment out = prepared(options, std::move(spec), type);
  out.region = "local";
  // run_local_deployment reads this flag to decide whether the AppSpec still has to be checked
  // after DownloadBundle.
  out.is_directory = is_directory;
  return out;
}

}  // namespace

// Repeated calls in one process give the same ID, so the result header of a refused deployment
// needs no stored value. Process 4321 yields "local-4321".
std::string local_deployment_id() {
  return fmt::format("local-{}", system::platform::current_process_id());
}

void validate_appspec_hooks(const application_specification::AppSpec& appspec,
                            std::string_view appspec_filename,
                            const std::optional<std::vector<std::string>>& events,
                            std::ostream& err) {
  // With no request the default lifecycle runs, and warning about each hook the AppSpec leaves out
  // would only be noise.
  if (!events)
    return;
  for (const std::string& event : *events) {
    // These two are commands rather than AppSpec hooks, so their absence there means nothing.
    if (event == "Install" || event == "DownloadBundle")
      continue;
    if (!appspec.hooks().has_event(event)) {
      err << fmt::format(
          "Warning: lifecycle event '{}' requested but not defined in {} (will be skipped)\n",
          event, appspec_filename);
    }
  }
}

// The parsed location's kind picks the prepare step. Only prepare_path uses err and check_appspec,
// and only prepare_github takes the token; a location that cannot be parsed is a validation error.
std::expected<PreparedDeployment, Failure> prepare_local_deployment(
    const config::AgentConfig& config, const DeployLocal& options,
    const std::optional<std::string>& github_token, std::ostream& err, bool check_appspec) {
  auto location = hc::parse_bundle_location(options.location);
  if (!location)
    return std::unexpected(validation(location.error()));
  if (const auto* bluvo = std::get_if<hc::BluvoLocation>(&*location))
    return prepare_bluvo(config, options, *bluvo);
  if (const auto* github = std::get_if<hc::GitHubLocation>(&*location))
    return prepare_github(options, *github, github_token);
  return prepare_path(options, err, check_appspec);
}

int run_deploy_local(const config::AgentConfig& config, const DeployLocal& options,
                     const std::optional<std::string>& github_token, const Streams& streams) {
  // Taken before any check, so the start time handed to finish_run covers validation as well as
  // the run.
  const auto started = std::chrono::steady_clock::now();
  const bool json = options.output == "json";
  const Console console = console_for(streams, json, options.no_progress);
  auto deployment = prepare_local_deployment(config, options, github_token, console.err);
  // Has to work for a refused deployment too, so the ID and type then come from the process and
  // the raw options. On success the type is the deployed one, which for a GitHub bundle may differ
  // from the option.
  ResultHeader header{deployment ? deployment->spec.deployment_id : local_deployment_id(),
                      options.deployment_group, options.location,
                      deployment ? deployment->bundle_type : options.bundle_type, std::nullopt};
  // A refusal becomes a run with its status, its message and no events, so both outcomes leave
  // through the same finish_run call.
  const RunRecord run = deployment
                            ? run_local_deployment(config, *deployment, console)
                            : RunRecord{deployment.error().status, deployment.error().message, {}};
  return finish_run(streams, console, json, header, run, started);
}

}  // namespace velmora::main
