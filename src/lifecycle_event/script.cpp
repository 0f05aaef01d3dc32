/*
 * Runs one hook script: picks the command line, builds the child's environment, ties two line
 * writers to the shared log and reduces the process outcome to an exit code or a failure text.
 * execute() drives this, passing the results of build_command and apply_env_policy to
 * run_script_process together with the writers. It is const and reads the settings stored in the
 * object, so termination waits must be set before it is called.
 */
#include "lifecycle_event/script.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lifecycle_event/output_line_writer.h"
#include "logging/log.h"
#include "system/env_ops.h"

namespace velmora::lifecycle_event {
namespace {

// Lowercases ASCII letters by hand, so the result does not depend on the locale.
bool is_ps1(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() != 4 || ext[0] != '.') {
    return false;
  }
  std::string lower;
  for (char c : ext.substr(1)) {
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return lower == "ps1";
}

}  // namespace

ScriptCommand build_command(const std::filesystem::path& path, bool disable_powershell_profile) {
  if (!is_ps1(path)) {
    return ScriptCommand{path.string(), {}};
  }
  ScriptCommand command{"powershell.exe", {}};
  if (disable_powershell_profile) {
    command.args = {"-NoProfile", "-NonInteractive"};
  }
  for (const char* arg : {"-ExecutionPolicy", "Bypass", "-File"}) {
    command.args.emplace_back(arg);
  }
  // Must directly follow -File, because powershell.exe takes the next argument as the script and
  // anything later as the script's own arguments.
  command.args.push_back(path.string());
  return command;
}

void log_process_diagnostics(std::uint32_t pid, std::optional<int> exit_status) {
  logging::debug(fmt::format("Script failed. Diagnostics: pid={}, exitstatus={}", pid,
                             exit_status ? fmt::format("{}", *exit_status) : "none"));
}

Script::Script(std::filesystem::path path, std::optional<std::string> runas, bool sudo,
               Environment env, ScriptPolicy policy, std::shared_ptr<SharedScriptRunLog> log)
    : path_(std::move(path)),
      runas_(std::move(runas)),
      sudo_(sudo),
      env_(std::move(env)),
      policy_(policy),
      log_(std::move(log)) {}

Script Script::with_env_policy(std::filesystem::path path, std::optional<std::string> runas,
                               bool sudo, const Environment& env, ScriptPolicy policy,
                               std::shared_ptr<SharedScriptRunLog> log) {
  return Script(std::move(path), std::move(runas), sudo, env, policy, std::move(log));
}

Script& Script::with_termination_waits(TerminationWaits waits) {
  waits_ = waits;
  return *this;
}

Environment Script::apply_env_policy(const Environment& agent_env) const {
  Environment child;
  for (const auto& [name, value] : agent_env) {
    if ((!policy_.restrict_env_to_allowlist || is_allowlisted_variable(name)) &&
        (!policy_.strip_loader_env || !is_loader_variable(name))) {
      child.emplace(name, value);
    }
  }
  // The script's own variables replace inherited ones with the same key and do not pass through
  // the two policy filters above.
  for (const auto& [name, value] : env_) {
    child[name] = value;
  }
  // Runs last so that it also removes credential names that came in through env_, not just those
  // inherited from the agent.
  std::erase_if(child, [](const auto& entry) {
    return std::ranges::any_of(kCredentialVariables, [&](std::string_view name) {
      return system::same_variable_name(entry.first, name);
    });
  });
  return child;
}

ScriptOutcome Script::execute(std::chrono::seconds timeout) const {
  logging::info("Lifecycle script user context switch", {{"source_user", current_user_name()},
                                                         {"target_user", runas_.value_or("(self)")},
                                                         {"sudo", sudo_},
                                                         {"script", path_}});
  const ScriptCommand command = build_command(path_, policy_.disable_powershell_profile);
  const Environment child_env = apply_env_policy(agent_environment());

  // Both writers share one log, so the prefix is what tells the two streams apart there.
  OutputLineWriter out("[stdout]", log_);
  OutputLineWriter err("[stderr]", log_);
  ProcessOutcome outcome =
      run_script_process(command, child_env, {runas_, sudo_}, timeout, out, err, waits_);
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    return std::move(*failure);
  }
  const auto& exited = std::get<ProcessExited>(outcome);
  if (exited.result_code != 0) {
    // A pid of 0 in this message means that the outcome carried none.
    log_process_diagnostics(exited.pid.value_or(0), exited.exit_code);
  }
  return exited.result_code;
}

}  // namespace velmora::lifecycle_event
