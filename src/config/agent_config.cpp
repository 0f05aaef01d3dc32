/*
 * Builds the agent's configuration by laying a YAML file over built-in defaults. `load` picks the
 * file, `from_file` reads it, strips leading colons from keys, parses it and passes the tree to
 * `fill`, which sends each pair to the reader bound to its field. Readers return a `FieldError`,
 * which `from_file` wraps with the file's path in a `ConfigError`; exceptions from yaml-cpp end up
 * in the same form. Limits and the endpoint scheme are checked last. `ensure_dirs` and
 * `validate_fips` are separate steps that loading does not run.
 */
#include "config/agent_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "config/platform_base.h"
#include "config/text.h"
#include "logging/log.h"
#include "system/env_ops.h"
#include "system/path_text.h"
#include "system/secure_files.h"
#include "system/text.h"

namespace velmora::config {

namespace fs = std::filesystem;

namespace paths {

// Starts from the platform's base and lets PROGRAMDATA replace it only when the value is valid
// UTF-8, not blank and absolute. On Linux `C:\ProgramData` is not an absolute path, so it is
// ignored there. The variable is read on each call, and the other paths here are built on the
// result.
fs::path root_dir() {
  fs::path base = platform_program_data();
  if (const char* value = std::getenv("PROGRAMDATA"); value != nullptr) {
    const std::string_view text(value);
    if (system::is_valid_utf8(text) && !system::trim_whitespace(text).empty() &&
        fs::path(text).is_absolute()) {
      base = fs::path(text);
    }
  }
  return base / "Tandrel" / "Velmora";
}

fs::path config_file() {
  return root_dir() / "conf.yml";
}
fs::path default_config_path() {
  return config_file();
}
fs::path version_file() {
  return root_dir() / ".version";
}
fs::path on_premises_config_file() {
  return root_dir() / "conf.onpremises.yml";
}
fs::path default_on_premises_config_path() {
  return on_premises_config_file();
}
fs::path log_dir() {
  return root_dir() / "log";
}
fs::path updater_log_path() {
  return log_dir() / "velmora-agent-updater-log.txt";
}
fs::path pid_dir() {
  return root_dir() / "state";
}
fs::path default_pid_dir() {
  return pid_dir();
}

}  // namespace paths

ConfigError::ConfigError(Kind kind, fs::path path, std::string value, std::string cause)
    : kind_(kind), path_(std::move(path)), value_(std::move(value)), cause_(std::move(cause)) {}

// Each factory fills just the fields that `text` prints for its kind and leaves the rest empty, so
// a new kind needs a factory and a matching case in `text`.
ConfigError ConfigError::read_failed(fs::path path, std::string cause) {
  return {Kind::ReadFailed, std::move(path), {}, std::move(cause)};
}
ConfigError ConfigError::parse_failed(fs::path path, std::string cause) {
  return {Kind::ParseFailed, std::move(path), {}, std::move(cause)};
}
ConfigError ConfigError::fips_region_not_allowed(std::string region) {
  return {Kind::FipsRegionNotAllowed, {}, std::move(region), {}};
}
ConfigError ConfigError::invalid_endpoint_scheme(fs::path path, std::string endpoint) {
  return {Kind::InvalidEndpointScheme, std::move(path), std::move(endpoint), {}};
}
ConfigError ConfigError::region_unavailable() {
  return {Kind::RegionUnavailable, {}, {}, {}};
}
ConfigError ConfigError::host_identifier_unavailable() {
  return {Kind::HostIdentifierUnavailable, {}, {}, {}};
}

// Values taken from outside are quoted and escaped before they go into a message. The empty return
// after the switch is reached only by a kind outside the enum.
std::string ConfigError::text() const {
  switch (kind_) {
    case Kind::ReadFailed:
      return fmt::format("failed to read config file {}: {}", path_.string(), cause_);
    case Kind::ParseFailed:
      return fmt::format("failed to parse config file {}: {}", path_.string(), cause_);
    case Kind::FipsRegionNotAllowed:
      return fmt::format("use_fips_mode can only be enabled in US regions, got {}",
                         quote_escaped(value_));
    case Kind::InvalidEndpointScheme:
      return fmt::format(
          "deploy_control_endpoint in {} has invalid scheme: {}; only https:// or http:// is "
          "accepted",
          path_.string(), quote_escaped(value_));
    case Kind::RegionUnavailable:
      return "could not determine Ulvax region from environment or IMDS";
    case Kind::HostIdentifierUnavailable:
      return "could not determine host identifier from environment or IMDS";
  }
  return {};
}

namespace {

// ---- Reading typed values out of YAML nodes -------------------------------------------------

// What a YAML node holds, resolved the way the YAML 1.2 core schema reads plain scalars.
enum class ValueClass { Null, Bool, Int, Float, String, Sequence, Mapping };

// Null and the containers are settled first, so what follows deals with scalars. An explicit tag
// decides the class without looking at the text, and a tag that is not recognised gives a string.
ValueClass classify(const YAML::Node& node) {
  if (node.IsNull())
    return ValueClass::Null;
  if (node.IsSequence())
    return ValueClass::Sequence;
  if (node.IsMap())
    return ValueClass::Mapping;
  const std::string& tag = node.Tag();
  // Quoted scalars carry the non-specific tag "!"; only plain ones ("?") are resolved.
  if (tag != "?")
    return tag.ends_with(":str") || tag == "!" ? ValueClass::String : [&] {
      if (tag.ends_with(":int"))
        return ValueClass::Int;
      if (tag.ends_with(":bool"))
        return ValueClass::Bool;
      if (tag.ends_with(":float"))
        return ValueClass::Float;
      if (tag.ends_with(":null"))
        return ValueClass::Null;
      return ValueClass::String;
    }();
  // The patterns must match the whole text: `1.5` is a float, but `1.2.3` is a string. `yes` and
  // `on` are strings too, so a boolean key refuses them.
  static const std::regex kBool("true|True|TRUE|false|False|FALSE");
  static const std::regex kInt("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  static const std::regex kFloat(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|"
      "NAN)");
  const std::string& text = node.Scalar();
  if (std::regex_match(text, kBool))
    return ValueClass::Bool;
  // Integers are tried before floats because the float pattern also matches plain digits such as
  // `10`.
  if (std::regex_match(text, kInt))
    return ValueClass::Int;
  if (std::regex_match(text, kFloat))
    return ValueClass::Float;
  return ValueClass::String;
}

std::string describe(const YAML::Node& node) {
  switch (classify(node)) {
    case ValueClass::Null:
      return "null";
    case ValueClass::Bool:
      return fmt::format("boolean `{}`", node.Scalar());
    case ValueClass::Int:
      return fmt::format("integer `{}`", node.Scalar());
    case ValueClass::Float:
      return fmt::format("floating point `{}`", node.Scalar());
    case ValueClass::String:
      return fmt::format("string {}", quote_escaped(node.Scalar()));
    case ValueClass::Sequence:
      return "sequence";
    case ValueClass::Mapping:
      return "map";
  }
  return {};
}

// yaml-cpp counts lines and columns from zero, so one is added for people. A node without a
// position adds nothing to the message.
std::string at(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null())
    return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// A failure of reading one key; becomes the cause of a ParseFailed.
struct FieldError {
  std::string message;
};

FieldError wrong_type(std::string_view key, const YAML::Node& node, std::string_view expected) {
  return {
      fmt::format("{}: invalid type: {}, expected {}{}", key, describe(node), expected, at(node))};
}

FieldError wrong_value(std::string_view key, const YAML::Node& node, std::string_view expected) {
  return {
      fmt::format("{}: invalid value: {}, expected {}{}", key, describe(node), expected, at(node))};
}

using Reader = std::function<std::optional<FieldError>(std::string_view, const YAML::Node&)>;

// Accepts the integer forms that `classify` lets through, apart from negative ones. `from_chars`
// knows neither a plus sign nor a base prefix, so both are removed first: `0x1F` gives 31, `0o17`
// gives 15, and `010` is decimal 10. The result is empty for a minus sign, for leftover characters
// and for a number too large for `T`, such as 4294967296 in 32 bits.
template <typename T>
std::optional<T> parse_unsigned(const std::string& text) {
  std::string_view digits(text);
  int base = 10;
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

// The returned reader holds a reference to `out`, so the field must outlive it. As with the other
// readers here, a failure leaves the field as it was.
template <typename T>
Reader unsigned_field(T& out, std::string_view type_name) {
  return
      [&out, type_name](std::string_view key, const YAML::Node& node) -> std::optional<FieldError> {
        if (classify(node) != ValueClass::Int)
          return wrong_type(key, node, type_name);
        const auto value = parse_unsigned<T>(node.Scalar());
        if (!value)
          return wrong_value(key, node, type_name);
        out = *value;
        return std::nullopt;
      };
}

Reader bool_field(bool& out) {
  return [&out](std::string_view key, const YAML::Node& node) -> std::optional<FieldError> {
    if (classify(node) != ValueClass::Bool)
      return wrong_type(key, node, "a boolean");
    // A plain scalar classed as a boolean is one of six spellings of true and false, so its first
    // letter is enough to tell them apart.
    out = node.Scalar().front() == 't' || node.Scalar().front() == 'T';
    return std::nullopt;
  };
}

// Numbers count as text and keep their spelling, so an unquoted `1.10` stays "1.10" and does not
// become 1.1. Booleans, null and containers give nothing, which the callers report as a wrong
// type.
std::optional<std::string> scalar_text(const YAML::Node& node) {
  switch (classify(node)) {
    case ValueClass::String:
    case ValueClass::Int:
    case ValueClass::Float:
      return node.Scalar();
    default:
      return std::nullopt;
  }
}

Reader text_field(std::string& out) {
  return [&out](std::string_view key, const YAML::Node& node) -> std::optional<FieldError> {
    auto text = scalar_text(node);
    if (!text)
      return wrong_type(key, node, "a string");
    out = std::move(*text);
    return std::nullopt;
  };
}

// The path is taken as written; it is neither made absolute nor checked for existence.
Reader path_field(fs::path& out) {
  return [&out](std::string_view key, const YAML::Node& node) -> std::optional<FieldError> {
    auto text = scalar_text(node);
    if (!text)
      return wrong_type(key, node, "a path");
    out = fs::path(*text);
    return std::nullopt;
  };
}

Reader optional_text_field(std::optional<std::string>& out) {
  return [&out](std::string_view key, const YAML::Node& node) -> std::optional<FieldError> {
    // An explicit null clears the field, which differs from leaving the key out: then the default
    // stays.
    if (classify(node) == ValueClass::Null) {
      out.reset();
      return std::nullopt;
    }
    auto text = scalar_text(node);
    if (!text)
      return wrong_type(key, node, "a string");
    out = std::move(*text);
    return std::nullopt;
  };
}

// Null, or an empty text, means none.
Reader optional_path_field(std::optional<fs::path>& out) {
  return [&out](std::string_view key, const YAML::Node& node) -> std::optional<FieldError> {
    std::optional<std::string> text;
    // Borrows the text reader for null handling and type errors. That reader refers to the local
    // `text`, which is fine because it is called at once and not kept.
    if (auto failed = optional_text_field(text)(key, node))
      return failed;
    out = text && !text->empty() ? std::optional<fs::path>(*text) : std::nullopt;
    return std::nullopt;
  };
}

Reader byte_size_field(std::optional<std::uint64_t>& out) {
  return [&out](std::string_view key, const YAML::Node& node) -> std::optional<FieldError> {
    constexpr std::string_view kExpected = "a byte count or a size such as \"10 MiB\"";
    // A bare integer is a byte count, also in hexadecimal or octal. Text goes through
    // `parse_byte_size`, so a quoted "1024" works as well. An unquoted `10.5` is a float and is
    // refused as a wrong type.
    switch (classify(node)) {
      case ValueClass::Null:
        out.reset();
        return std::nullopt;
      case ValueClass::Int: {
        const auto value = parse_unsigned<std::uint64_t>(node.Scalar());
        if (!value)
          return wrong_value(key, node, kExpected);
        out = *value;
        return std::nullopt;
      }
      case ValueClass::String: {
        auto value = parse_byte_size(node.Scalar());
        if (!value)
          return FieldError{fmt::format("{}: {}{}", key, value.error(), at(node))};
        out = *value;
        return std::nullopt;
      }
      default:
        return wrong_type(key, node, kExpected);
    }
  };
}

// The single list of known keys. Each entry ties a key to a field of `c` by reference, so the map
// is usable only while `c` stays alive and in place. A key without an entry here is not an error;
// `fill` puts it in `unknown`.
std::map<std::string_view, Reader> readers(AgentConfig& c) {
  HardeningConfig& h = c.hardening;
  return {
      {"program_name", text_field(c.program_name)},
      {"log_dir", path_field(c.log_dir)},
      {"pid_dir", path_field(c.pid_dir)},
      {"verbose", bool_field(c.verbose)},
      {"wait_between_runs", unsigned_field(c.wait_between_runs, "u64")},
      {"wait_after_error", unsigned_field(c.wait_after_error, "u64")},
      {"http_read_timeout", unsigned_field(c.http_read_timeout, "u64")},
      {"kill_agent_max_wait_time_seconds",
       unsigned_field(c.kill_agent_max_wait_time_seconds, "u64")},
      {"max_revisions", unsigned_field(c.max_revisions, "u32")},
      {"on_premises_config_file", path_field(c.on_premises_config_file)},
      {"proxy_uri", optional_text_field(c.proxy_uri)},
      {"use_fips_mode", bool_field(c.use_fips_mode)},
      {"enable_auth_policy", bool_field(c.enable_auth_policy)},
      {"enable_deployments_log", bool_field(c.enable_deployments_log)},
      {"root_dir", path_field(c.root_dir)},
      {"ongoing_deployment_tracking", text_field(c.ongoing_deployment_tracking)},
      {"deploy_control_endpoint", optional_text_field(c.deploy_control_endpoint)},
      {"bluvo_endpoint_override", optional_text_field(c.bluvo_endpoint_override)},
      {"disable_imds_v1", bool_field(c.disable_imds_v1)},
      {"enable_command_port", bool_field(c.enable_command_port)},
      {"enable_archive_reuse", bool_field(c.enable_archive_reuse)},
      {"log_ulvax_wire", bool_field(c.log_ulvax_wire)},
      {"disable_core_dumps", bool_field(c.disable_core_dumps)},
      {"archive_max_extraction_size", byte_size_field(c.archive_max_extraction_size)},
      {"metrics_file", optional_path_field(c.metrics_file)},
      {"copy_threads", unsigned_field(c.copy_threads, "u32")},
      {"reject_symlinks_in_bundle", bool_field(h.reject_symlinks_in_bundle)},
      {"ignore_ownership_in_bundle", bool_field(h.ignore_ownership_in_bundle)},
      {"reject_unconfined_selinux_in_bundle", bool_field(h.reject_unconfined_selinux_in_bundle)},
      {"reject_unsafe_permissions_in_bundle", bool_field(h.reject_unsafe_permissions_in_bundle)},
      {"reject_path_traversal_in_bundle", bool_field(h.reject_path_traversal_in_bundle)},
      {"reject_symlink_permission_targets", bool_field(h.reject_symlink_permission_targets)},
      {"restrict_agent_dir_permissions", bool_field(h.restrict_agent_dir_permissions)},
      {"restrict_log_dir_permissions", bool_field(h.restrict_log_dir_permissions)},
      {"strip_loader_env_in_hooks", bool_field(h.strip_loader_env_in_hooks)},
      {"restrict_hook_env_to_allowlist", bool_field(h.restrict_hook_env_to_allowlist)},
      {"disable_powershell_profile_in_hooks", bool_field(h.disable_powershell_profile_in_hooks)},
  };
}

// Fills `config` from the document's top-level mapping. yaml-cpp keeps every pair of a mapping,
// so walking the pairs ourselves is what finds a key given twice.
std::optional<FieldError> fill(AgentConfig& config, const YAML::Node& root) {
  if (!root.IsMap()) {
    // An empty file, or one with only comments, parses to null and gets its own message instead of
    // a type error.
    if (root.IsNull())
      return FieldError{"the file holds no configuration keys"};
    return wrong_type("configuration", root, "a mapping of configuration keys");
  }
  const auto by_key = readers(config);
  std::set<std::string> seen;
  for (const auto& pair : root) {
    const YAML::Node& key_node = pair.first;
    if (!key_node.IsScalar())
      return wrong_type("key", key_node, "a configuration key");
    const std::string& key = key_node.Scalar();
    // Recorded before the lookup, so repeated unknown keys are refused too. Leading colons are
    // already gone at this point, so `:verbose:` and `verbose:` in one file count as the same key.
    if (!seen.insert(key).second) {
      return FieldError{fmt::format("duplicate field `{}`{}", key, at(key_node))};
    }
    if (const auto it = by_key.find(key); it != by_key.end()) {
      // The first error stops the walk and leaves `config` partly filled; `from_file` then returns
      // the error and drops the object.
      if (auto error = it->second(key, pair.second))
        return error;
    } else {
      // Turned back into YAML text so that values of any shape, nested ones included, fit in one
      // string.
      config.unknown.emplace(key, YAML::Dump(pair.second));
    }
  }
  return std::nullopt;
}

// Reads the bytes as they are, in binary mode, and refuses text that is not UTF-8 before the YAML
// parser sees it. The `unique_ptr` closes the file on each way out.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"),
                                                       &std::fclose);
  if (!file)
    return std::unexpected(std::generic_category().message(errno));
  std::string text;
  std::array<char, 65536> buffer;
  while (true) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    text.append(buffer.data(), n);
    // A short read means either the end of the file or an error, and only `ferror` tells which. A
    // file whose size is an exact multiple of the buffer takes one more read that returns 0.
    if (n < buffer.size()) {
      if (std::ferror(file.get()) != 0) {
        return std::unexpected(std::generic_category().message(errno));
      }
      break;
    }
  }
  if (!system::is_valid_utf8(text))
    return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

// Reduces the result to an error code, where a default-constructed code means success.
std::error_code create_dir(const fs::path& dir, bool restricted) {
  auto created = system::create_dir(dir, restricted);
  return created ? std::error_code() : created.error();
}

}  // namespace

AgentConfig AgentConfig::defaults() {
  AgentConfig c;
  c.program_name = "velmora-agent";
  c.log_dir = paths::log_dir();
  c.pid_dir = paths::pid_dir();
  c.on_premises_config_file = paths::on_premises_config_file();
  c.root_dir = paths::root_dir();
  c.ongoing_deployment_tracking = "ongoing-deployment";
  return c;
}

// A path given by the caller must be readable, or loading fails. The default path is optional:
// when it does not exist or its status can't be read, the defaults are returned and no error is
// raised.
std::expected<AgentConfig, ConfigError> AgentConfig::load(const std::optional<fs::path>& path) {
  if (path)
    return from_file(*path);
  const fs::path default_path = paths::config_file();
  std::error_code ec;
  const fs::file_status status = fs::status(default_path, ec);
  if (ec || !fs::exists(status))
    return defaults();
  return from_file(default_path);
}

std::expected<AgentConfig, ConfigError> AgentConfig::from_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text)
    return std::unexpected(ConfigError::read_failed(path, text.error()));

  // Starting from the defaults means that a key missing from the file keeps its default value.
  AgentConfig config = defaults();
  // Covers the parse and the walk over the nodes, since yaml-cpp can throw in both. Callers
  // therefore see one kind of error for bad syntax and for bad values.
  try {
    const YAML::Node root = YAML::Load(strip_symbol_keys(*text));
    if (auto error = fill(config, root)) {
      return std::unexpected(ConfigError::parse_failed(path, error->message));
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(ConfigError::parse_failed(path, e.what()));
  }

  for (const auto& [key, value] : config.unknown) {
    logging::warn("ignoring unknown config key (deprecated or unsupported)",
                  {{"key", key}, {"path", path}});
  }
  // A value above the limit is lowered with a warning and does not stop the agent from loading its
  // configuration. The same holds for `copy_threads` below.
  if (config.kill_agent_max_wait_time_seconds > kMaxKillAgentWaitSeconds) {
    logging::warn("kill_agent_max_wait_time_seconds exceeds maximum, capping",
                  {{"configured", config.kill_agent_max_wait_time_seconds},
                   {"capped", kMaxKillAgentWaitSeconds}});
    config.kill_agent_max_wait_time_seconds = kMaxKillAgentWaitSeconds;
  }
  if (config.copy_threads > kMaxCopyThreads) {
    logging::warn("copy_threads exceeds maximum, capping",
                  {{"configured", config.copy_threads}, {"capped", kMaxCopyThreads}});
    config.copy_threads = kMaxCopyThreads;
  }
  if (const auto& endpoint = config.deploy_control_endpoint) {
    if (endpoint->starts_with("http://")) {
      logging::warn(
          "deploy_control_endpoint uses plaintext HTTP; credentials and command payloads "
          "transmit in cleartext",
          {{"endpoint", *endpoint}});
    } else if (!endpoint->starts_with("https://")) {
      return std::unexpected(ConfigError::invalid_endpoint_scheme(path, *endpoint));
    }
  }
  return config;
}

std::string DirError::text() const {
  return fmt::format("{}: {}", system::utf8_text(dir), error.message());
}

// Stops at the first directory that fails and names it in the error; directories made before it
// are left in place. The log directory follows its own permission flag.
std::expected<void, DirError> AgentConfig::ensure_dirs() const {
  const bool restricted = hardening.restrict_agent_dir_permissions;
  for (const fs::path& dir :
       {platform_agent_tree(root_dir), pid_dir, root_dir, root_dir / ongoing_deployment_tracking}) {
    // An error code converts to true only when it holds an error, so the loop goes on after a
    // success.
    if (const std::error_code ec = create_dir(dir, restricted))
      return std::unexpected(DirError{dir, ec});
  }
  // The agent can run without its log directory; the logger reports that itself.
  static_cast<void>(create_dir(log_dir, hardening.restrict_log_dir_permissions));
  return {};
}

// The region comes from the caller, since the configuration does not hold it. With FIPS mode off,
// any region passes; with it on, the name must match an entry exactly, including case.
std::expected<void, ConfigError> AgentConfig::validate_fips(std::string_view region) const {
  if (!use_fips_mode)
    return {};
  static constexpr std::array<std::string_view, 6> kFipsRegions = {
      "us-east-1", "us-east-2", "us-west-1", "us-west-2", "us-gov-west-1", "us-gov-east-1"};
  if (std::ranges::find(kFipsRegions, region) != kFipsRegions.end())
    return {};
  return std::unexpected(ConfigError::fips_region_not_allowed(std::string(region)));
}

// Turns a key such as `:log_dir: /x` into `log_dir: /x` before parsing. Each input line gives one
// output line, so line numbers in later error messages still fit the file, while columns on a
// changed line are one lower than in the file.
std::string strip_symbol_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  size_t start = 0;
  // Equality is allowed so that a text ending in a newline yields one last empty line, which puts
  // that newline back into the output. It also lets an empty text pass through once.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a carriage return in front of a newline is dropped; one at the very end of the text
    // stays.
    if (!last && line.ends_with('\r'))
      line.remove_suffix(1);
    if (!first)
      out += '\n';
    first = false;
    const size_t indent = line.find_first_not_of(" \t");
    const std::string_view trimmed =
        indent == std::string_view::npos ? std::string_view() : line.substr(indent);
    // The character after the colon must exist and must not be a space, so a lone `:` and a line
    // starting with `: ` are copied as they are.
    if (trimmed.size() >= 2 && trimmed[0] == ':' && trimmed[1] != ' ') {
      // The indentation is kept because YAML nesting depends on it.
      out.append(line.substr(0, indent));
      out.append(trimmed.substr(1));
    } else {
      out.append(line);
    }
    if (last)
      break;
    start = end + 1;
  }
  return out;
}

// Reads a whole number and an optional unit, with or without a space between them: "10 MiB" gives
// 10 * 1048576 = 10485760. Signs and fractions are refused, since "-1" has no leading digit and
// "1.5 MB" leaves ".5 mb" as an unknown unit.
std::expected<std::uint64_t, std::string> parse_byte_size(std::string_view text) {
  const std::string_view trimmed = system::trim_whitespace(text);
  // For text made of digits only, the search finds nothing and returns the largest `size_t`; `min`
  // brings that back to the length.
  const size_t digits = std::min(trimmed.find_first_not_of("0123456789"), trimmed.size());
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + digits, number);
  // Catches text without leading digits, the empty text included, and a number that does not fit
  // in 64 bits.
  if (digits == 0 || ec != std::errc()) {
    return std::unexpected(fmt::format("invalid byte size: {}", trimmed));
  }
  std::string unit(system::trim_whitespace(trimmed.substr(digits)));
  // Units match in any case, so "MIB" and "mib" are the same. The `unsigned char` parameter
  // matters because `tolower` is undefined for negative values.
  std::ranges::transform(unit, unit.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The short units count in thousands and the ones with an `i` in powers of 1024, so "1 kb" is
  // 1000 bytes and "1 kib" is 1024.
  static const std::map<std::string, std::uint64_t, std::less<>> kUnits = {
      {"", 1},
      {"b", 1},
      {"kb", 1000},
      {"mb", 1000000},
      {"gb", 1000000000},
      {"tb", 1000000000000},
      {"kib", 1ULL << 10},
      {"mib", 1ULL << 20},
      {"gib", 1ULL << 30},
      {"tib", 1ULL << 40},
  };
  const auto it = kUnits.find(unit);
  if (it == kUnits.end())
    return std::unexpected(fmt::format("unknown size suffix: {}", unit));
  // Dividing the limit avoids a product that would wrap around. For `tib` the largest number
  // allowed is 16777215; 16777216 would need exactly 2^64 bytes and is refused.
  if (number > std::numeric_limits<std::uint64_t>::max() / it->second) {
    return std::unexpected(fmt::format("byte size out of range: {}", trimmed));
  }
  return number * it->second;
}

}  // namespace velmora::config
