/*
 * Carries a host command from its name to the handler that runs it. execute_command sends the
 * agent update straight to its handler; for any other command it takes the group's lock if a lock
 * folder is set, tells the observer if there is one, and has execute_deployment_command make the
 * directories and pick the handler. The lock is a file named after the group id, so separate
 * processes given the same folder meet at the same file. The lock folder and the observer are set
 * through the with_ methods, which belong before the first command.
 */
#include "host_command/command_dispatcher.h"

#include <cstdint>

#include <fmt/format.h>

#include "logging/log.h"
#include "system/secure_files.h"
#include "system/secure_files_platform.h"

namespace velmora::host_command {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdateCommand = "UpdateDeploymentAgent";

// Room for the hash and ".lock" within the 255 bytes most file systems allow in a name.
constexpr std::size_t kMaxGroupNameBytes = 200;

// Spelled-out ranges keep the result independent of the locale, which std::isalnum would not. "%"
// and "~" are left out on purpose: group_lock_file_name uses them as its own marks, so an id that
// contains them must have them escaped.
bool is_plain_name_byte(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || (c == '.' && !first);
}

// FNV-1a: stable across builds and platforms, which a lock name shared by two programs needs.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    // The cast makes bytes above 127 count the same whether char is signed or not. The
    // multiplication wraps modulo 2^64, which is well defined for unsigned integers.
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return hash;
}

// "Waiting for deployment group g: process 1234 (deploy-local) is deploying it"
std::string waiting_line(std::string_view group_id, std::string_view held_by) {
  // Expects the text lock_deployment_group hands to FileLock::acquire, "<pid> <holder>". If no
  // process id can be read from it, the line names no process.
  const auto pid = system::holder_pid(held_by);
  if (!pid) {
    return fmt::format("Waiting for deployment group {}: another process is deploying it",
                       group_id);
  }
  // Splits at the first blank only, so "1234 deployment d-1" keeps "deployment d-1" whole.
  const std::size_t blank = held_by.find(' ');
  const std::string_view what =
      blank == std::string_view::npos ? std::string_view{} : held_by.substr(blank + 1);
  return what.empty()
             ? fmt::format("Waiting for deployment group {}: process {} is deploying it", group_id,
                           *pid)
             : fmt::format("Waiting for deployment group {}: process {} ({}) is deploying it",
                           group_id, *pid, what);
}

std::expected<void, CommandError> create_dir(const fs::path& dir, bool restrict_dirs) {
  if (auto created = system::create_dir(dir, restrict_dirs); !created) {
    return std::unexpected(CommandError(fmt::format("Failed to create the directory {}: {}",
                                                    dir.string(), created.error().message())));
  }
  return {};
}

}  // namespace

fs::path group_lock_dir(const fs::path& pid_dir) {
  return pid_dir / "deployment-group-locks";
}

// For example, "team a/1" becomes "team%20a%2F1.lock" and ".x" becomes "%2Ex.lock". Every program
// that locks groups must get the name from here, or two of them could lock different files for one
// group.
std::string group_lock_file_name(std::string_view group_id) {
  std::string name;
  for (std::size_t i = 0; i < group_id.size(); ++i) {
    const char c = group_id[i];
    if (is_plain_name_byte(c, i == 0)) {
      name += c;
    } else {
      name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  // The length is measured after escaping, so 70 slashes already make 210 bytes and are cut. The
  // longest result is 200 + 1 + 16 + 5 = 222 bytes. An unescaped "~" appears just in names built
  // here, so a shortened name cannot equal an ordinary one. An empty id also gets its name from
  // the hash.
  if (name.empty() || name.size() > kMaxGroupNameBytes) {
    name = fmt::format("{}~{:016x}", name.substr(0, kMaxGroupNameBytes), name_hash(group_id));
  }
  return name + ".lock";
}

std::expected<system::FileLock, CommandError> lock_deployment_group(
    const fs::path& dir, std::string_view group_id, std::string_view holder,
    const std::function<void(std::string_view)>& on_wait) {
  // Always restricted, whatever the dispatcher's own restrict_dirs setting says.
  if (auto created = system::create_dir(dir, true); !created) {
    return std::unexpected(CommandError::from_error_code(created.error(), dir));
  }
  const fs::path path = dir / group_lock_file_name(group_id);
  // The process id has to come first, because waiting_line reads it from the start of this text.
  auto lock = system::FileLock::acquire(
      path, fmt::format("{} {}", system::platform::current_process_id(), holder),
      [&](std::string_view held_by) { on_wait(waiting_line(group_id, held_by)); });
  if (!lock) {
    return std::unexpected(CommandError::from_error_code(lock.error(), path));
  }
  return std::move(*lock);
}

// Starts with no lock folder and no observer. The archives and all four handlers are used without
// a null test, so the caller must supply every one of them.
CommandDispatcher::CommandDispatcher(std::shared_ptr<const DeploymentArchives> archives,
                                     CommandHandlers handlers, bool restrict_dirs)
    : archives_(std::move(archives)),
      handlers_(std::move(handlers)),
      restrict_dirs_(restrict_dirs) {}

std::expected<std::vector<std::string>, CommandError> CommandDispatcher::execute_command(
    std::string_view command_name, const DeploymentSpec& spec) const {
  logging::debug(fmt::format("Command {} dispatching", command_name));
  // Comes before the lock because an update belongs to no deployment group; `spec` is not used for
  // it, and the observer does not hear of it.
  if (command_name == kUpdateCommand) {
    return handlers_.update->execute();
  }
  // Declared at function level so that the lock outlives the block that takes it and is held until
  // the command has ended and the observer has been told.
  std::optional<system::FileLock> group_lock;
  if (group_lock_dir_) {
    auto locked = lock_deployment_group(
        *group_lock_dir_, spec.deployment_group_id,
        fmt::format("deployment {}", spec.deployment_id), [&](std::string_view line) {
          logging::info(line,
                        {{"command_name", command_name}, {"deployment_id", spec.deployment_id}});
        });
    if (!locked) {
      return std::unexpected(locked.error());
    }
    group_lock = std::move(*locked);
  }
  if (!observer_) {
    return execute_deployment_command(command_name, spec);
  }
  // Called with the lock already held, so time spent waiting is not part of the command. If the
  // lock cannot be taken, the observer hears nothing.
  observer_->command_started(command_name, spec);
  auto result = execute_deployment_command(command_name, spec);
  // The pointer leads into `result`, so an observer that wants to keep the error must copy it.
  observer_->command_ended(command_name, spec, result ? nullptr : &result.error());
  return result;
}

std::expected<std::vector<std::string>, CommandError> CommandDispatcher::execute_deployment_command(
    std::string_view command_name, const DeploymentSpec& spec) const {
  // Created before the name is examined, so even an unsupported command leaves them behind.
  const fs::path group_dir = archives_->root() / spec.deployment_group_id;
  const fs::path deployment_dir = group_dir / spec.deployment_id;
  // Before the directory exists, so a concurrent prune of the group never removes it under us.
  const InFlightDeployment in_flight(deployment_dir);
  // Parent first, so that both levels are created with the same restrict_dirs_ setting.
  for (const fs::path& dir : {group_dir, deployment_dir}) {
    if (auto created = create_dir(dir, restrict_dirs_); !created) {
      return std::unexpected(created.error());
    }
  }

  const logging::Fields done_fields = {{"command_name", command_name},
                                       {"deployment_id", spec.deployment_id}};
  if (command_name == "Install") {
    if (auto installed = handlers_.install->execute(spec); !installed) {
      return std::unexpected(installed.error());
    }
    logging::info("Install completed", done_fields);
    return std::vector<std::string>{};
  }
  if (command_name == "DownloadBundle") {
    if (auto downloaded = handlers_.download->execute(spec); !downloaded) {
      return std::unexpected(downloaded.error());
    }
    logging::info("DownloadBundle completed", done_fields);
    return std::vector<std::string>{};
  }
  // Asked last, so a hook mapping with "Install" or "DownloadBundle" as a key does not change what
  // those two do.
  if (handlers_.hook->handles(command_name)) {
    return handlers_.hook->execute(command_name, spec);
  }
  return std::unexpected(CommandError(fmt::format("Unsupported command type: {}", command_name)));
}

// Sets a field that execute_command reads without synchronization, so call it before the
// dispatcher is shared between threads.
CommandDispatcher& CommandDispatcher::with_group_lock_dir(fs::path dir) {
  group_lock_dir_ = std::move(dir);
  return *this;
}

// Commands of different groups can run at once and share this one observer, so its methods must
// cope with calls from several threads.
CommandDispatcher& CommandDispatcher::with_observer(std::shared_ptr<CommandObserver> observer) {
  observer_ = std::move(observer);
  return *this;
}

// Only asks the hook handler: it takes no lock and creates no directories.
bool CommandDispatcher::is_noop(std::string_view command_name, const DeploymentSpec& spec) const {
  return handlers_.hook->is_noop(command_name, spec);
}

}  // namespace velmora::host_command
