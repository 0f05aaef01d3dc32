// One run of one hook script.
//
// The script starts as a child process with the deployment's variables in its environment, its
// standard output and standard error captured line by line into the event's shared script run
// log, and its time limit enforced. The answer is the exit code or a failure text: "timeout",
// "outputs_left_open", or the operating system's text for a failure to start or wait.
//
// On Linux an agent running as root starts a script with runas as that user; on Windows scripts
// run as the agent's own user and runas and sudo are ignored with a warning. No credential
// variable of the agent ever reaches a script.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lifecycle_event/script_process.h"
#include "lifecycle_event/script_run_log.h"

namespace velmora::lifecycle_event {

// The hardening settings for hook scripts.
struct ScriptPolicy {
  // Removes the dynamic loader's variables (every LD_* on Linux; none on Windows).
  bool strip_loader_env = false;
  // Keeps only the platform's allowlist of the agent's variables (`is_allowlisted_variable`).
  bool restrict_env_to_allowlist = false;
  bool disable_powershell_profile = false;
  bool operator==(const ScriptPolicy&) const = default;
};

// The agent's credentials and where it finds them: never handed to a script, whatever the
// settings.
inline constexpr std::array<std::string_view, 6> kCredentialVariables = {
    "ULVAX_ACCESS_KEY_ID",   "ULVAX_SECRET_ACCESS_KEY",       "ULVAX_SESSION_TOKEN",
    "ULVAX_CREDENTIAL_FILE", "ULVAX_SHARED_CREDENTIALS_FILE", "VELMORA_GITHUB_TOKEN"};

// An exit code, or a failure text.
using ScriptOutcome = std::variant<int, std::string>;

// A ".ps1" script (any case) runs through "powershell.exe"; anything else is started directly.
ScriptCommand build_command(const std::filesystem::path& path, bool disable_powershell_profile);

// DEBUG "Script failed. Diagnostics: pid={pid}, exitstatus={code or none}".
void log_process_diagnostics(std::uint32_t pid, std::optional<int> exit_status);

class Script {
 public:
  static Script with_env_policy(std::filesystem::path path, std::optional<std::string> runas,
                                bool sudo, const Environment& env, ScriptPolicy policy,
                                std::shared_ptr<SharedScriptRunLog> log);

  // How long to wait after each termination step once the time limit passed.
  Script& with_termination_waits(TerminationWaits waits);

  // Runs the script to its end or its time limit, blocking the calling thread.
  ScriptOutcome execute(std::chrono::seconds timeout) const;

  // The child's environment: the agent's (all of it, or only its allowlisted variables; without
  // the loader's variables when they are stripped), then the script's variables, minus the
  // credential variables.
  Environment apply_env_policy(const Environment& agent_env) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Script(std::filesystem::path path, std::optional<std::string> runas, bool sudo, Environment env,
         ScriptPolicy policy, std::shared_ptr<SharedScriptRunLog> log);

  std::filesystem::path path_;
  std::optional<std::string> runas_;
  bool sudo_;
  Environment env_;
  ScriptPolicy policy_;
  std::shared_ptr<SharedScriptRunLog> log_;
  TerminationWaits waits_;
};

}  // namespace velmora::lifecycle_event
