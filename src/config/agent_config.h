// The agent's configuration: one YAML file of flat keys, read once at start-up and shared
// read-only with every module afterwards.
//
// All agent paths derive from one base directory (`paths`), recomputed from the environment on
// every call. Loading never yields a partial configuration: it gives a complete `AgentConfig` or
// a `ConfigError`. Unknown keys, an over-large shutdown wait and a plain-HTTP commands endpoint
// are only warnings, logged through the agent log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::config {

namespace paths {
// "$PROGRAMDATA/Tandrel/Velmora" when PROGRAMDATA is absolute and not blank, else the platform's
// fixed base ("/opt/Tandrel/Velmora" here, "C:\ProgramData\Tandrel\Velmora" on Windows).
std::filesystem::path root_dir();
std::filesystem::path config_file();              // base/conf.yml
std::filesystem::path default_config_path();      // same as config_file()
std::filesystem::path version_file();             // base/.version
std::filesystem::path on_premises_config_file();  // base/conf.onpremises.yml
std::filesystem::path default_on_premises_config_path();
std::filesystem::path log_dir();           // base/log
std::filesystem::path updater_log_path();  // base/log/velmora-agent-updater-log.txt
std::filesystem::path pid_dir();           // base/state
std::filesystem::path default_pid_dir();   // same as pid_dir()
}  // namespace paths

// Errors of loading the configuration and of resolving region and host identity.
class ConfigError {
 public:
  enum class Kind {
    ReadFailed,
    ParseFailed,
    FipsRegionNotAllowed,
    InvalidEndpointScheme,
    RegionUnavailable,
    HostIdentifierUnavailable,
  };

  static ConfigError read_failed(std::filesystem::path path, std::string cause);
  static ConfigError parse_failed(std::filesystem::path path, std::string cause);
  static ConfigError fips_region_not_allowed(std::string region);
  static ConfigError invalid_endpoint_scheme(std::filesystem::path path, std::string endpoint);
  static ConfigError region_unavailable();
  static ConfigError host_identifier_unavailable();

  Kind kind() const { return kind_; }
  // The inner I/O or YAML error of ReadFailed and ParseFailed; empty otherwise.
  const std::string& cause() const { return cause_; }
  // "failed to read config file {}: {}" / "failed to parse config file {}: {}" /
  // "use_fips_mode can only be enabled in US regions, got \"{}\"" /
  // "deploy_control_endpoint in {} has invalid scheme: \"{}\"; only https:// or http:// is
  // accepted" / "could not determine Ulvax region from environment or IMDS" /
  // "could not determine host identifier from environment or IMDS"
  std::string text() const;

 private:
  ConfigError(Kind kind, std::filesystem::path path, std::string value, std::string cause);

  Kind kind_;
  std::filesystem::path path_;
  std::string value_;  // region or endpoint
  std::string cause_;
};

// Hardening switches, all off by default; top-level keys of the same file.
// A directory the agent could not create or make its own.
struct DirError {
  std::filesystem::path dir;
  std::error_code error;
  // "<dir>: <reason>", so that an operator knows which folder to look at.
  std::string text() const;
};

struct HardeningConfig {
  bool reject_symlinks_in_bundle = false;
  bool ignore_ownership_in_bundle = false;
  bool reject_unconfined_selinux_in_bundle = false;
  bool reject_unsafe_permissions_in_bundle = false;
  bool reject_path_traversal_in_bundle = false;
  bool reject_symlink_permission_targets = false;
  bool restrict_agent_dir_permissions = false;
  bool restrict_log_dir_permissions = false;
  bool strip_loader_env_in_hooks = false;
  bool restrict_hook_env_to_allowlist = false;
  bool disable_powershell_profile_in_hooks = false;

  bool operator==(const HardeningConfig&) const = default;
};

inline constexpr std::uint64_t kMaxKillAgentWaitSeconds = 86400;
// Beyond this many threads a copy only waits on the disk in more places.
inline constexpr std::uint32_t kMaxCopyThreads = 64;

struct AgentConfig {
  std::string program_name;
  std::filesystem::path log_dir;
  std::filesystem::path pid_dir;
  bool verbose = false;
  std::uint64_t wait_between_runs = 30;
  std::uint64_t wait_after_error = 30;
  std::uint64_t http_read_timeout = 80;
  std::uint64_t kill_agent_max_wait_time_seconds = 7200;
  std::uint32_t max_revisions = 5;
  std::filesystem::path on_premises_config_file;
  std::optional<std::string> proxy_uri;
  bool use_fips_mode = false;
  bool enable_auth_policy = false;
  bool enable_deployments_log = true;
  std::filesystem::path root_dir;
  std::string ongoing_deployment_tracking;
  std::optional<std::string> deploy_control_endpoint;
  std::optional<std::string> bluvo_endpoint_override;
  bool disable_imds_v1 = false;
  bool enable_command_port = false;
  bool enable_archive_reuse = true;
  bool log_ulvax_wire = false;
  bool disable_core_dumps = true;
  std::optional<std::uint64_t> archive_max_extraction_size;  // none: no limit
  // Threads that copy a directory bundle and install a revision's files; 0: one per core, at
  // most 8; 1: one file after another on the command's own thread.
  std::uint32_t copy_threads = 0;
  // Where the worker writes its metrics in the Prometheus text format; none: no metrics.
  std::optional<std::filesystem::path> metrics_file;
  HardeningConfig hardening;
  // Keys this agent does not know, with their values as YAML text; only warned about.
  std::map<std::string, std::string> unknown;

  // The built-in defaults, with paths below the current base directory.
  static AgentConfig defaults();
  // With a path: that file (a missing file is an error). Without: base/conf.yml when it can be
  // stat'ed, else the defaults.
  static std::expected<AgentConfig, ConfigError> load(
      const std::optional<std::filesystem::path>& path = std::nullopt);
  static std::expected<AgentConfig, ConfigError> from_file(const std::filesystem::path& path);

  // Creates pid_dir, root_dir and root_dir/ongoing_deployment_tracking (restricted when
  // restrict_agent_dir_permissions), then log_dir (restricted when restrict_log_dir_permissions;
  // its failure is ignored). Returns the first error of the first three, with its directory.
  std::expected<void, DirError> ensure_dirs() const;

  // Passes when use_fips_mode is off, or when `region` is one of the US regions with FIPS
  // endpoints (exact, case-sensitive).
  std::expected<void, ConfigError> validate_fips(std::string_view region) const;

  bool operator==(const AgentConfig&) const = default;
};

// Rewrites keys written with a leading colon (":log_dir: x") to plain keys, line by line; CRLF
// line ends become LF and the result has no final line break.
std::string strip_symbol_keys(std::string_view text);

// "512", " 10 MiB ", "2kb": a byte count, or the operator-facing error text.
std::expected<std::uint64_t, std::string> parse_byte_size(std::string_view text);

}  // namespace velmora::config
