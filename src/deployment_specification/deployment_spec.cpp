/*
 * Turns a deployment envelope into a validated `DeploymentSpec`, or into the first error met.
 * `parse` supplies the process environment to `parse_with_env`, which sends the envelope through
 * `verify_and_extract` and hands the resulting text to `parse_deployment_spec_data`. From there
 * `from_json` has the revision parsed, and `build` checks the remaining fields and fills the
 * record. `from_json` and `build` look at neither format nor signature, so the envelope check has
 * to come before them.
 */
#include "deployment_specification/deployment_spec.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/agent_config.h"
#include "deployment_specification/json_keys.h"
#include "deployment_specification/pkcs7_verifier.h"
#include "deployment_specification/revision/revision_parser.h"
#include "logging/log.h"
#include "system/env_ops.h"
#include "system/secure_files.h"
#include "ulvax/json_limits.h"

namespace velmora::deployment_specification {

namespace {

using detail::is_given;
using detail::member;
using nlohmann::json;

constexpr std::string_view kDeveloperModeVariable = "VELMORA_DEVELOPER_MODE";
constexpr std::string_view kTrustBundleVariable = "VELMORA_SPEC_TRUST_BUNDLE";

std::filesystem::path trust_bundle_path(const system::EnvOps& env) {
  // A variable that is set but empty counts as unset and falls through to the default path.
  if (auto configured = env.get(kTrustBundleVariable); configured && !configured->empty()) {
    return *configured;
  }
  return config::paths::root_dir() / "certs" / "deployment-spec-signers.pem";
}

// The document's DEBUG line is bounded: a specification is a few KiB, so this shows all of any
// real one.
constexpr std::size_t kMaxLoggedDocumentBytes = 64 * 1024;

// Keys whose values are credentials ("GitHubAccessToken", "OAuthToken", and any later token,
// secret or password) are never written to a log, at whatever depth they appear.
bool is_secret_key(std::string_view key) {
  // Matching is by substring on a lower-cased copy: "GitHubAccessToken" becomes
  // "githubaccesstoken", which contains "token". The cast to unsigned char matters because
  // `tolower` is undefined for negative values, which a plain char above 0x7f can be.
  std::string lower(key);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("password") != std::string::npos;
}

std::string upper_case(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

std::string_view revision_source_name(RevisionSource source) {
  switch (source) {
    case RevisionSource::Bluvo:
      return "Bluvo";
    case RevisionSource::GitHub:
      return "GitHub";
    case RevisionSource::LocalFile:
      return "LocalFile";
    case RevisionSource::LocalDirectory:
      return "LocalDirectory";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new source is added without a name.
  return "Unknown";
}

std::expected<std::string, DeploymentSpecError> verify_and_extract(std::string_view format,
                                                                   std::string_view payload,
                                                                   const system::EnvOps& env) {
  // Tested before the format, so an empty payload is reported as malformed even when its format is
  // unknown too.
  if (payload.empty()) {
    return std::unexpected(DeploymentSpecError::malformed("Provided deployment spec was nil"));
  }
  logging::debug("Verifying deployment spec envelope", {{"format", format}});
  if (format == "JSON" || format == "TEXT/JSON") {
    // Only the exact text "true" enables plain documents; "TRUE" or "1" gives the same
    // unsupported-format error as an unknown format.
    if (env.get(kDeveloperModeVariable) == "true") {
      return std::string(payload);
    }
    return std::unexpected(DeploymentSpecError::unsupported_format(std::string(format)));
  }
  if (format == "PKCS7/JSON") {
    return verify_pkcs7(payload, trust_bundle_path(env));
  }
  return std::unexpected(DeploymentSpecError::unsupported_format(std::string(format)));
}

std::expected<DeploymentSpec, DeploymentSpecError> parse_deployment_spec_data(
    std::string_view json_text) {
  auto document = ulvax::json::parse(json_text);
  if (!document) {
    return std::unexpected(
        DeploymentSpecError::malformed(fmt::format("JSON parse error: {}", document.error())));
  }
  // Logged from the parsed document, not the raw text, because `is_secret_key` needs keys to
  // judge.
  logging::debug(fmt::format(
      "Parse: {}", ulvax::json::compact_prefix(*document, kMaxLoggedDocumentBytes, is_secret_key)));
  return DeploymentSpec::from_json(*document);
}

std::expected<DeploymentSpec, DeploymentSpecError> build(const json& document,
                                                         RevisionSource source,
                                                         RevisionLocation revision) {
  constexpr std::array<std::string_view, 4> required{"DeploymentId", "DeploymentGroupId",
                                                     "DeploymentGroupName", "ApplicationName"};
  // Filled in the order of `required`; the assignments by index below depend on that order.
  std::array<std::string, 4> values;
  for (std::size_t i = 0; i < required.size(); ++i) {
    const json& value = member(document, required[i]);
    // Checked before the type so that the two errors stay distinct: "" or null is a missing field,
    // while 42 is given but "must be a string".
    if (!is_given(value)) {
      return std::unexpected(DeploymentSpecError::missing_field(std::string(required[i])));
    }
    auto text = detail::string_value(value);
    if (!text) {
      return std::unexpected(
          DeploymentSpecError::malformed(fmt::format("{} must be a string", required[i])));
    }
    values[i] = std::move(*text);
  }

  DeploymentSpec spec;
  // Shortened before the path check below, which therefore judges the id that names the directory
  // and not the full qrn text.
  spec.deployment_id = extract_deployment_id(values[0]);
  spec.deployment_group_id = std::move(values[1]);
  spec.deployment_group_name = std::move(values[2]);
  spec.application_name = std::move(values[3]);
  // Both ids name directories under the deployment root.
  for (auto [key, value] : {std::pair{"DeploymentId", &spec.deployment_id},
                            std::pair{"DeploymentGroupId", &spec.deployment_group_id}}) {
    if (!system::is_safe_path_component(*value)) {
      return std::unexpected(DeploymentSpecError::malformed(
          fmt::format("{} is not a valid path component: {}", key, detail::quoted(*value))));
    }
  }

  // These optional fields fall back to their defaults when absent or not a string. An empty string
  // is a string, so it is kept and does not select the default.
  spec.deployment_creator =
      detail::string_value(member(document, "DeploymentCreator")).value_or("user");
  spec.deployment_type =
      detail::string_value(member(document, "DeploymentType")).value_or("IN_PLACE");
  spec.appspec_filename =
      detail::string_value(member(document, "AppSpecFilename")).value_or("appspec.yml");
  if (!system::is_safe_relative_path(spec.appspec_filename)) {
    return std::unexpected(DeploymentSpecError::malformed(
        fmt::format("AppSpecFilename is not a safe revision-relative path: {}",
                    detail::quoted(spec.appspec_filename))));
  }

  // The nested lookup needs no checks in between, since `member` answers null for anything that is
  // not an object, and null leads to "DISALLOW".
  const json& overrides = member(member(member(document, "AgentActionOverrides"), "AgentOverrides"),
                                 "FileExistsBehavior");
  spec.file_exists_behavior = upper_case(detail::string_value(overrides).value_or("DISALLOW"));

  // Entries that are not strings are dropped. An empty array still sets the field to an empty
  // list, whereas an absent or non-array value leaves it without one.
  if (const json& events = member(document, "AllPossibleLifecycleEvents"); events.is_array()) {
    std::vector<std::string> names;
    for (const json& event : events) {
      if (event.is_string()) {
        names.push_back(event.get<std::string>());
      }
    }
    spec.all_possible_lifecycle_events = std::move(names);
  }
  if (auto reuse = detail::string_value(member(document, "ReuseArchiveFromDeploymentId"));
      reuse && !reuse->empty()) {
    spec.reuse_archive_from_deployment_id = extract_deployment_id(*reuse);
  }
  spec.revision = std::move(revision);
  spec.revision_source = source;
  return spec;
}

// Text that lacks the prefix, a sixth field or a "/" in that field comes back whole, so plain ids
// pass through.
std::string extract_deployment_id(std::string_view text) {
  if (!text.starts_with("qrn:")) {
    return std::string(text);
  }
  // The sixth ":"-field, e.g. "deployment/d-1", holds the id after its first "/".
  std::size_t start = 0;
  // Each pass steps over one ":". For "qrn:a:b:c:d:deployment/d-1" `start` ends at 12, where
  // "deployment" begins.
  for (int field = 0; field < 5; ++field) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      return std::string(text);
    }
    start = colon + 1;
  }
  // With no further ":", `find` gives npos and the count is still huge after the subtraction;
  // `substr` cuts it to the end of the text.
  std::string_view sixth = text.substr(start, text.find(':', start) - start);
  std::size_t slash = sixth.find('/');
  if (slash == std::string_view::npos) {
    return std::string(text);
  }
  std::string_view rest = sixth.substr(slash + 1);
  // A later "/" ends the id, so "deployment/d-1/x" also gives "d-1".
  return std::string(rest.substr(0, rest.find('/')));
}

std::expected<DeploymentSpec, DeploymentSpecError> DeploymentSpec::parse(std::string_view format,
                                                                         std::string_view payload) {
  return parse_with_env(format, payload, system::SystemEnvOps());
}

std::expected<DeploymentSpec, DeploymentSpecError> DeploymentSpec::parse_with_env(
    std::string_view format, std::string_view payload, const system::EnvOps& env) {
  auto text = verify_and_extract(format, payload, env);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return parse_deployment_spec_data(*text);
}

std::expected<DeploymentSpec, DeploymentSpecError> DeploymentSpec::from_json(const json& document) {
  // The revision goes first, so its errors are reported ahead of a missing id or name.
  auto revision = revision::parse(document);
  if (!revision) {
    return std::unexpected(revision.error());
  }
  return build(document, revision->first, std::move(revision->second));
}

}  // namespace velmora::deployment_specification
