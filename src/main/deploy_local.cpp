#include "main/deploy_local.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "application_specification/app_spec.h"
#include "config/region.h"
#include "deployment_specification/deployment_spec.h"
#include "host_command/command_dispatcher.h"
#include "host_command/deployment_archives.h"
#include "system/secure_files.h"
#include "system/secure_files_platform.h"
#include "ulvax_clients/bluvo_client.h"
#include "ulvax_clients/credentials.h"

namespace velmora::main {
namespace {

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
  const auto first = std::ranges::find(events, anchor);
  return std::any_of(events.begin(), first, [&](const std::string& e) {
    return std::ranges::find(late, e) != late.end();
  });
}

}  // namespace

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
  return std::nullopt;
}

std::vector<std::string> ordered_lifecycle_events(
    const std::optional<std::vector<std::string>>& events) {
  if (events && !events->empty())
    return *events;
  return {kDefaultEvents.begin(), kDefaultEvents.end()};
}

std::vector<std::string> run_list(const std::optional<std::vector<std::string>>& events) {
  const std::vector<std::string> ordered = ordered_lifecycle_events(events);
  std::vector<std::string> list;
  if (!contains(ordered, "DownloadBundle"))
    list.emplace_back("DownloadBundle");
  if (!contains(ordered, "Install"))
    list.emplace_back("Install");
  list.insert(list.end(), ordered.begin(), ordered.end());
  const auto download = std::ranges::find(list, "DownloadBundle");
  const auto install = std::ranges::find(list, "Install");
  if (install < download)
    std::iter_swap(install, download);
  return list;
}

namespace {

namespace fs = std::filesystem;
namespace ds = deployment_specification;
namespace hc = host_command;

// A message for the console and the status the process ends with.
struct Exit {
  int status;
  std::string message;
};

Exit validation(std::string_view text) {
  return {2, fmt::format("Validation error: {}", text)};
}

std::string env_base(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  std::string base = value != nullptr && *value != '\0' ? value : std::string(fallback);
  while (base.ends_with('/'))
    base.pop_back();
  return base;
}

std::string github_web_base() {
  return env_base("VELMORA_GITHUB_WEB_URL", "https://github.com");
}
std::string github_api_base() {
  return env_base("VELMORA_GITHUB_API_URL", "https://api.github.com");
}

std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start)
      out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string join_from(const std::vector<std::string>& parts, size_t first) {
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (!out.empty())
      out += '/';
    out += parts[i];
  }
  return out;
}

std::string strip_dot_git(std::string repository) {
  while (repository.ends_with(".git"))
    repository.resize(repository.size() - 4);
  return repository;
}

std::optional<Exit> check_file_exists_behavior(std::string_view behavior) {
  if (behavior == "DISALLOW" || behavior == "OVERWRITE" || behavior == "RETAIN") {
    return std::nullopt;
  }
  return validation(fmt::format(
      "invalid --file-exists-behavior '{}'. Must be one of: DISALLOW, OVERWRITE, RETAIN",
      behavior));
}

std::optional<Exit> check_events(const DeployLocal& options) {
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

void validate_appspec_hooks(const application_specification::AppSpec& appspec,
                            std::string_view appspec_filename,
                            const std::optional<std::vector<std::string>>& events,
                            std::ostream& err) {
  if (!events)
    return;
  for (const std::string& event : *events) {
    if (event == "Install" || event == "DownloadBundle")
      continue;
    if (!appspec.hooks().has_event(event)) {
      err << fmt::format(
          "Warning: lifecycle event '{}' requested but not defined in {} (will be skipped)\n",
          event, appspec_filename);
    }
  }
}

ds::DeploymentSpec base_spec(const DeployLocal& options) {
  ds::DeploymentSpec spec;
  spec.deployment_id = fmt::format("local-{}", system::platform::current_process_id());
  spec.deployment_group_id = options.deployment_group;
  spec.deployment_group_name = options.deployment_group_name;
  spec.application_name = options.application_name.value_or(options.location);
  spec.deployment_creator = "local-user";
  spec.deployment_type = "IN_PLACE";
  spec.appspec_filename = options.appspec_filename;
  spec.file_exists_behavior = options.file_exists_behavior;
  return spec;
}

struct Target {
  std::shared_ptr<const ulvax_clients::BluvoClient> client;
  std::string region;
  std::string bundle_type;
  bool is_directory = false;
};

Exit execute_local_deployment(const config::AgentConfig& config, const DeployLocal& options,
                              const ds::DeploymentSpec& spec, const Target& target,
                              std::ostream& out, std::ostream& err) {
  auto archives = std::make_shared<const hc::DeploymentArchives>(
      hc::DeploymentArchives(config.root_dir, config.root_dir / "deployment-instructions",
                             config.max_revisions)
          .with_restrict_permissions(config.hardening.restrict_agent_dir_permissions));

  std::vector<std::string> hook_events(kDefaultEvents.begin(), kDefaultEvents.end());
  for (const std::string& event : options.events.value_or(std::vector<std::string>{})) {
    if (!contains(hook_events, event))
      hook_events.push_back(event);
  }
  hc::HookMapping mapping;
  for (const std::string& event : hook_events) {
    if (event != "Install" && event != "DownloadBundle") {
      mapping[event] = {event};
    }
  }
  // The daemon's factory, so a local run applies the same hardening as a deployment from the
  // service; there is no update client here.
  const hc::CommandDispatcher dispatcher =
      hc::CommandDispatcher::create(archives, target.client, std::move(mapping), target.region,
                                    nullptr, std::make_shared<const config::AgentConfig>(config));

  out << "Starting local deployment...\n"
      << fmt::format("  Bundle: {}\n", options.location)
      << fmt::format("  Type: {}\n", target.bundle_type)
      << fmt::format("  Deployment ID: {}\n", spec.deployment_id);
  // Held for the whole run: no other deployment of the group, local or from the service, runs
  // between two of its events.
  const auto group_lock = hc::lock_deployment_group(
      hc::group_lock_dir(config.pid_dir), spec.deployment_group_id, "deploy-local",
      [&out](std::string_view line) { out << line << '\n'
                                          << std::flush; });
  if (!group_lock) {
    return {1, group_lock.error().message()};
  }
  for (const std::string& name : run_list(options.events)) {
    out << fmt::format("  Executing: {}\n", name) << std::flush;
    if (auto done = dispatcher.execute_command(name, spec); !done) {
      return {1, fmt::format("    {} failed: {}", name, done.error().message())};
    }
    out << fmt::format("    {} succeeded\n", name) << std::flush;
    if (name == "DownloadBundle" && !target.is_directory) {
      const fs::path archive_dir =
          archives->archive_dir(spec.deployment_group_id, spec.deployment_id);
      const auto appspec = application_specification::AppSpec::from_revision_file(
          archive_dir, archive_dir / options.appspec_filename);
      if (!appspec) {
        return validation(fmt::format("failed to parse {} after extraction: {}",
                                      options.appspec_filename, appspec.error().text()));
      }
      validate_appspec_hooks(*appspec, options.appspec_filename, options.events, err);
    }
  }
  out << "Local deployment succeeded.\n";
  return {0, {}};
}

Exit deploy_bluvo(const config::AgentConfig& config, const DeployLocal& options, std::ostream& out,
                  std::ostream& err) {
  const std::string_view rest = std::string_view(options.location).substr(8);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return validation(
        fmt::format("invalid Bluvo location '{}': expected bluvo://bucket/key", options.location));
  }
  if (auto bad = check_file_exists_behavior(options.file_exists_behavior))
    return *bad;
  const std::string& type = options.bundle_type;
  if (type != "tar" && type != "tgz" && type != "zip") {
    return validation(fmt::format(
        "invalid bundle type '{}' for an Bluvo bundle. Must be one of: tar, tgz, zip", type));
  }
  if (auto bad = check_events(options))
    return *bad;

  auto credentials = ulvax_clients::Credentials::load(config.on_premises_config_file);
  if (!credentials) {
    return {1, fmt::format("Failed to resolve credentials for Bluvo download: {}",
                           credentials.error().text())};
  }
  if (credentials->region.empty()) {
    auto region = config::resolve_region(config.disable_imds_v1);
    if (!region) {
      return {1, fmt::format("Failed to resolve Ulvax region for Bluvo bundle download: {}. Set "
                             "ULVAX_REGION or configure 'region' in the on-premises config.",
                             region.error().text())};
    }
    credentials->region = *region;
  }
  const std::string region = credentials->region;
  ulvax_clients::BluvoClientConfig client_config;
  client_config.proxy_uri = config.proxy_uri;
  if (config.log_ulvax_wire)
    client_config.wire_log_dir = config.log_dir;
  client_config.program_name = config.program_name;
  client_config.use_fips = config.use_fips_mode;
  auto client = ulvax_clients::BluvoClient::create(*credentials, client_config);
  if (!client)
    return {1, fmt::format("Failed to create Bluvo client: {}", client.error().text())};

  ds::DeploymentSpec spec = base_spec(options);
  spec.revision = ds::BluvoRevision{.bucket = std::string(rest.substr(0, slash)),
                                    .key = std::string(rest.substr(slash + 1)),
                                    .bundle_type = type,
                                    .version = std::nullopt,
                                    .etag = std::nullopt};
  spec.revision_source = ds::RevisionSource::Bluvo;
  return execute_local_deployment(config, options, spec, {std::move(*client), region, type, false},
                                  out, err);
}

Exit deploy_github(const config::AgentConfig& config, const DeployLocal& options,
                   const std::optional<std::string>& token, bool archive_form,
                   std::string_view path, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> parts = segments_of(path);
  std::string account;
  std::string repository;
  std::string reference;
  bool valid = false;
  if (archive_form) {
    valid = parts.size() >= 4 && (parts[2] == "zipball" || parts[2] == "tarball");
    if (valid) {
      account = parts[0];
      repository = strip_dot_git(parts[1]);
      reference = join_from(parts, 3);
    }
  } else if (parts.size() >= 2) {
    valid = true;
    account = parts[0];
    repository = strip_dot_git(parts[1]);
    const bool with_ref = parts.size() >= 4 && (parts[2] == "tree" || parts[2] == "commit");
    reference = with_ref ? join_from(parts, 3) : "HEAD";
  }
  if (!valid || account.empty() || repository.empty() || reference.empty()) {
    const std::string expected =
        archive_form ? github_api_base() + "/repos/<account>/<repository>/zipball/<ref>"
                     : github_web_base() + "/<account>/<repository>";
    return validation(
        fmt::format("invalid GitHub location '{}': expected {}", options.location, expected));
  }
  if (auto bad = check_file_exists_behavior(options.file_exists_behavior))
    return *bad;
  const std::string type = options.bundle_type == "tar" ? "tar" : "zip";
  if (auto bad = check_events(options))
    return *bad;

  ds::DeploymentSpec spec = base_spec(options);
  spec.revision = ds::GitHubRevision{.account = account,
                                     .repository = repository,
                                     .commit_id = reference,
                                     .access_token = token,
                                     .bundle_type = type,
                                     .anonymous = !token.has_value()};
  spec.revision_source = ds::RevisionSource::GitHub;
  return execute_local_deployment(config, options, spec, {nullptr, "", type, false}, out, err);
}

Exit deploy_path(const config::AgentConfig& config, const DeployLocal& options, std::ostream& out,
                 std::ostream& err) {
  const fs::path path(options.location);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return validation(fmt::format("bundle not found: {}", options.location));
  }
  const bool is_directory = fs::is_directory(status);
  if (!is_directory && !fs::is_regular_file(status)) {
    return validation(
        fmt::format("bundle path is not a regular file or directory: {}", options.location));
  }
  if (auto bad = check_file_exists_behavior(options.file_exists_behavior))
    return *bad;
  const std::string& type = options.bundle_type;
  if (type != "tar" && type != "tgz" && type != "zip" && type != "directory") {
    return validation(
        fmt::format("invalid bundle type '{}'. Must be one of: tar, tgz, zip, directory", type));
  }
  if (!is_directory && type == "directory") {
    return validation(
        "location is a file but bundle type is 'directory'. Use --type tar, tgz, or zip");
  }
  if (is_directory && type != "directory") {
    return validation(
        fmt::format("location is a directory but bundle type is '{}'. Use --type directory", type));
  }
  if (auto bad = check_events(options))
    return *bad;

  if (is_directory) {
    const fs::path appspec_path = path / options.appspec_filename;
    std::error_code appspec_ec;
    const fs::file_status appspec_status = fs::status(appspec_path, appspec_ec);
    if (appspec_ec || !fs::exists(appspec_status)) {
      return validation(fmt::format("{} not found in bundle directory: {}",
                                    options.appspec_filename, options.location));
    }
    const auto appspec = application_specification::AppSpec::from_revision_file(path, appspec_path);
    if (!appspec) {
      return validation(
          fmt::format("failed to parse {}: {}", options.appspec_filename, appspec.error().text()));
    }
    validate_appspec_hooks(*appspec, options.appspec_filename, options.events, err);
  }

  ds::DeploymentSpec spec = base_spec(options);
  spec.revision = ds::LocalRevision{.location = options.location, .bundle_type = type};
  spec.revision_source =
      is_directory ? ds::RevisionSource::LocalDirectory : ds::RevisionSource::LocalFile;
  return execute_local_deployment(config, options, spec, {nullptr, "local", type, is_directory},
                                  out, err);
}

}  // namespace

int run_deploy_local(const config::AgentConfig& config, const DeployLocal& options,
                     const std::optional<std::string>& github_token, std::ostream& out,
                     std::ostream& err) {
  const std::string& location = options.location;
  const std::string api_prefix = github_api_base() + "/repos/";
  const std::string web_prefix = github_web_base() + "/";
  Exit result;
  if (location.starts_with("bluvo://")) {
    result = deploy_bluvo(config, options, out, err);
  } else if (location.starts_with(api_prefix)) {
    result = deploy_github(config, options, github_token, true,
                           std::string_view(location).substr(api_prefix.size()), out, err);
  } else if (location.starts_with(web_prefix)) {
    result = deploy_github(config, options, github_token, false,
                           std::string_view(location).substr(web_prefix.size()), out, err);
  } else {
    result = deploy_path(config, options, out, err);
  }
  out.flush();
  if (result.status != 0)
    err << result.message << '\n';
  return result.status;
}

}  // namespace velmora::main
