/*
 * Checks a revision on this host without installing it. run_validate fetches the bundle into a
 * private temporary tree, check_revision reads its AppSpec and collects findings about scripts,
 * accounts, sources and files in the way, and the temporary tree is removed before the result is
 * printed. The status is 0 without findings and 1 with them; a refused preparation brings its own.
 * The check functions share one Findings list and add to it instead of stopping at the first
 * problem.
 */
#include "main/validate.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application_specification/app_spec.h"
#include "host_command/command_dispatcher.h"
#include "host_command/commands/install_script_process.h"
#include "installer/installer.h"
#include "lifecycle_event/lifecycle_event_executor.h"
#include "main/deploy_local.h"
#include "main/host_accounts.h"
#include "main/local_run.h"
#include "system/remove_tree.h"

namespace velmora::main {
namespace {

namespace fs = std::filesystem;
namespace as = application_specification;

using Clock = std::chrono::steady_clock;

// An ordered list of distinct findings. take moves the list out, so it belongs at the end of a
// check.
class Findings {
 public:
  // Equal findings are kept once: if three scripts run as the same missing user, the user is
  // reported a single time.
  void add(std::string check, std::string message) {
    Finding finding{std::move(check), std::move(message)};
    if (std::ranges::find(list_, finding) == list_.end())
      list_.push_back(std::move(finding));
  }
  std::vector<Finding> take() { return std::move(list_); }

 private:
  std::vector<Finding> list_;
};

// Joining a path with an absolute one drops the left side, so archive_dir / "/scripts/a.sh" would
// leave the revision. Stripped to "scripts/a.sh", it stays below it.
std::string_view without_leading_separators(std::string_view path) {
  while (!path.empty() && (path.front() == '/' || path.front() == '\\'))
    path.remove_prefix(1);
  return path;
}

// Looks at the link itself, so a symbolic link whose target is missing still counts as present.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void check_hooks(const as::AppSpec& appspec, const fs::path& archive_dir, Findings& findings) {
  for (const std::string& event : appspec.hooks().events()) {
    for (const as::ScriptInfo& script : appspec.hooks().get(event)) {
      const std::string location(script.location().as_str());
      // Normalized first so that ".." is resolved before the containment test:
      // "scripts/../../x.sh" ends up beside the archive directory, not in it.
      const fs::path path = lifecycle_event::normalize_lexically(
          archive_dir / fs::path(std::string(without_leading_separators(location))));
      std::error_code ec;
      // A script outside the revision is reported as such and not looked up on disk, so it yields
      // one of these two findings, never both.
      if (!lifecycle_event::is_within(path, archive_dir)) {
        findings.add("hooks",
                     fmt::format("{}: script {} lies outside the revision", event, location));
      } else if (!fs::is_regular_file(path, ec)) {
        findings.add("hooks",
                     fmt::format("{}: script {} does not exist in the revision", event, location));
      }
      // Independent of the script's own state, so a missing script with a missing user gives two
      // findings.
      if (script.runas() && !user_exists(*script.runas())) {
        findings.add("runas",
                     fmt::format("user '{}' does not exist on this host", *script.runas()));
      }
    }
  }
}

// Looks up each account the permissions name, as owner, as group or in an acl entry, and reports
// the missing ones one by one.
void check_permissions(const as::AppSpec& appspec, Findings& findings) {
  for (const as::Permission& permission : appspec.permissions()) {
    const std::string& object = permission.object();
    if (permission.owner() && !user_exists(*permission.owner())) {
      findings.add("permissions", fmt::format("owner '{}' of {} does not exist on this host",
                                              *permission.owner(), object));
    }
    if (permission.group() && !group_exists(*permission.group())) {
      findings.add("permissions", fmt::format("group '{}' of {} does not exist on this host",
                                              *permission.group(), object));
    }
    if (!permission.acls())
      continue;
    for (const as::AclEntry& entry : permission.acls()->entries()) {
      // An entry without a name gives no account to look up.
      if (!entry.name())
        continue;
      // Whatever is not a User entry is looked up as a group.
      const bool user = entry.kind() == as::AclEntry::Kind::User;
      if (user ? user_exists(*entry.name()) : group_exists(*entry.name()))
        continue;
      findings.add("permissions",
                   fmt::format("{} '{}' in the acls of {} does not exist on this host",
                               user ? "user" : "group", *entry.name(), object));
    }
  }
}

void check_sources(const as::AppSpec& appspec, const fs::path& archive_dir, Findings& findings) {
  for (const as::FileMapping& mapping : appspec.files()) {
    const fs::path source =
        archive_dir / fs::path(std::string(without_leading_separators(mapping.source())));
    // A source that is a dangling link passes, because the link itself is part of the revision.
    if (!exists_no_follow(source)) {
      findings.add("files",
                   fmt::format("source {} does not exist in the revision", mapping.source()));
    }
  }
}

// The install's plan with every copy kept, whatever is in the way: the AppSpec read again with
// OVERWRITE and without permissions (their accounts are checked above).
void check_collisions(const fs::path& archive_dir, const std::string& appspec_text,
                      const std::vector<fs::path>& installed_by_group, Findings& findings) {
  // check_revision has already validated this AppSpec and reported its errors, so a failure here
  // or in the second validation returns without a finding.
  auto raw = as::RawAppSpec::read(appspec_text);
  if (!raw)
    return;
  // Under DISALLOW an existing file could end the planning early. With OVERWRITE the plan lists
  // each copy, and the loop below can report all the files in the way at once.
  raw->file_exists_behavior = "OVERWRITE";
  raw->permissions.clear();
  auto appspec = raw->validate();
  if (!appspec)
    return;
  const installer::Installer planner(archive_dir, archive_dir.parent_path() / "instructions",
                                     as::FileExistsBehavior::Overwrite);
  // Only the plan is computed; its commands are read below and never carried out.
  auto plan = planner.plan(*appspec);
  if (!plan) {
    findings.add("files", plan.error().text());
    return;
  }
  for (const installer::Command& command : plan->commands()) {
    const auto* copy = std::get_if<installer::CopyCommand>(&command);
    // Only copies are compared with the disk; the plan's other commands are passed over.
    if (copy == nullptr)
      continue;
    const fs::path destination(copy->destination);
    // A file listed by the group's last install is no collision, since the next install removes it
    // first. The paths are compared as written, without resolving links.
    if (!exists_no_follow(destination) ||
        std::ranges::find(installed_by_group, destination) != installed_by_group.end())
      continue;
    findings.add("files", fmt::format("{} already exists and is not from this deployment "
                                      "group's last install (file exists behavior DISALLOW)",
                                      destination.string()));
  }
}

// The paths the group's clean-up file lists: what its next install removes first.
std::vector<fs::path> installed_by_group(const config::AgentConfig& config,
                                         const std::string& group) {
  std::vector<fs::path> paths;
  // A group without a clean-up file leaves the stream failed, so the loop does not run and the
  // list is empty: each existing destination then counts as foreign.
  std::ifstream in(config.root_dir / "deployment-instructions" / fmt::format("{}-cleanup", group),
                   std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Empty lines and lines with a NUL byte cannot name a file and are skipped.
    if (!line.empty() && line.find('\0') == std::string::npos)
      paths.emplace_back(line);
  }
  return paths;
}

nlohmann::ordered_json document(const DeployLocal& options, const std::string& bundle_type,
                                int status, const std::string& message,
                                const std::vector<Finding>& findings,
                                std::chrono::milliseconds duration) {
  nlohmann::ordered_json doc;
  doc["deployment_group"] = options.deployment_group;
  doc["bundle"] = options.location;
  doc["bundle_type"] = bundle_type;
  doc["status"] = status == 0 ? "Clean" : status == 1 ? "Findings" : "Invalid";
  doc["exit_code"] = status;
  doc["duration_ms"] = duration.count();
  if (status == 2)
    doc["message"] = message;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Each finding becomes an object with its check and message, in the order found; without
  // findings the array is present but empty.
  for (const Finding& f : findings)
    list.push_back({{"check", f.check}, {"message", f.message}});
  doc["findings"] = std::move(list);
  return doc;
}

}  // namespace

// Stops early only when the AppSpec cannot be read or is invalid, because the later checks work on
// its parsed form. The raw text is kept as well, since the collision check parses it a second time
// with changes.
std::vector<Finding> check_revision(const fs::path& archive_dir,
                                    const std::string& appspec_filename,
                                    const std::string& file_exists_behavior,
                                    const std::vector<fs::path>& installed_by_group) {
  Findings findings;
  const fs::path appspec_path = archive_dir / appspec_filename;
  auto text = as::read_app_spec_text(appspec_path);
  if (!text) {
    findings.add("appspec",
                 fmt::format("{} cannot be read: {}", appspec_filename, text.error().message()));
    return findings.take();
  }
  auto appspec = as::AppSpec::from_revision_file(archive_dir, appspec_path);
  if (!appspec) {
    findings.add("appspec", appspec.error().text());
    return findings.take();
  }
  check_hooks(*appspec, archive_dir, findings);
  check_permissions(*appspec, findings);
  check_sources(*appspec, archive_dir, findings);
  // The AppSpec's own setting wins over the one passed in. Only DISALLOW makes an existing file an
  // obstacle, so the other behaviors skip the collision check.
  const std::string behavior = appspec->file_exists_behavior()
                                   ? std::string(appspec->file_exists_behavior()->as_str())
                                   : file_exists_behavior;
  if (behavior == "DISALLOW")
    check_collisions(archive_dir, *text, installed_by_group, findings);
  return findings.take();
}

int run_validate(const config::AgentConfig& config, const DeployLocal& options,
                 const std::optional<std::string>& github_token, const Streams& streams) {
  const Clock::time_point started = Clock::now();
  const bool json = options.output == "json";
  const Console console = console_for(streams, json, true);
  std::vector<Finding> findings;
  std::string message;
  std::string bundle_type = options.bundle_type;
  // Two nested lambdas give the clean-up a single place: the inner one may return early at any
  // step, and the outer one still removes the temporary tree before passing the result on.
  const int status = [&] {
    auto temp = host_command::create_private_temp_dir("validate");
    if (!temp) {
      message = fmt::format("Failed to create a temporary directory: {}", temp.error().message());
      return 1;
    }
    // Everything the fetch writes (deployment root, locks, logs) stays in the temporary tree.
    config::AgentConfig scratch = config;
    scratch.root_dir = *temp / "root";
    scratch.pid_dir = *temp / "state";
    scratch.log_dir = *temp / "log";
    // The deployment and the dispatcher are local to this lambda, so they are destroyed before the
    // tree they worked in is removed.
    const int result = [&] {
      auto deployment =
          prepare_local_deployment(scratch, options, github_token, console.err, false);
      if (!deployment) {
        message = deployment.error().message;
        return deployment.error().status;
      }
      bundle_type = deployment->bundle_type;
      console.out << "Validating revision...\n"
                  << fmt::format("  Bundle: {}\n", deployment->bundle)
                  << fmt::format("  Type: {}\n", deployment->bundle_type) << std::flush;
      const host_command::CommandDispatcher dispatcher = local_dispatcher(scratch, *deployment);
      // DownloadBundle is the only event executed, so the revision is unpacked but none of its
      // hook scripts run and nothing is installed.
      if (auto fetched = dispatcher.execute_command("DownloadBundle", deployment->spec); !fetched) {
        // A failed fetch is itself a finding, so it appears in the list and in the JSON document
        // like the others.
        findings.push_back({"bundle", fetched.error().message()});
        return 1;
      }
      const auto& spec = deployment->spec;
      // The clean-up list comes from the real `config`, not from `scratch`, whose fresh root knows
      // nothing of the group's earlier installs.
      findings = check_revision(
          dispatcher.archives().archive_dir(spec.deployment_group_id, spec.deployment_id),
          spec.appspec_filename, spec.file_exists_behavior,
          installed_by_group(config, spec.deployment_group_id));
      return findings.empty() ? 0 : 1;
    }();
    // A tree that cannot be removed only causes a warning; the result of the validation stands.
    if (auto removed = system::remove_tree(*temp); !removed) {
      console.err << fmt::format("Warning: failed to remove {}: {}\n", temp->string(),
                                 removed.error().message());
    }
    return result;
  }();

  for (const Finding& f : findings)
    console.out << fmt::format("  {}: {}\n", f.check, f.message);
  // A run that ended with a message and no findings prints neither line here; its message goes to
  // the error stream below.
  if (status == 0)
    console.out << "Validation passed.\n";
  else if (!findings.empty())
    console.out << fmt::format("Validation failed: {} finding{}.\n", findings.size(),
                               findings.size() == 1 ? "" : "s");
  console.out.flush();
  if (!message.empty())
    console.err << message << '\n';
  if (json) {
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // File names and messages may hold bytes that are not UTF-8; `replace` keeps dump from
    // throwing on them.
    streams.out << document(options, bundle_type, status, message, findings, duration)
                       .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                << '\n'
                << std::flush;
  }
  return status;
}

}  // namespace velmora::main
