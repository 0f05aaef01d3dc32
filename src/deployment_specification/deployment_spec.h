// The verified and parsed specification of one deployment.
//
// The commands service hands out each deployment's description as an envelope (a format string
// and a payload). `DeploymentSpec::parse` checks the envelope, verifies the signature of a signed
// payload, parses the JSON document inside and validates it. Everything here is a pure function:
// no state, no files, no network; the only outside input is "VELMORA_DEVELOPER_MODE", read
// through an `EnvOps` on each call. Safe to call from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "deployment_specification/deployment_spec_error.h"

namespace velmora::system {
class EnvOps;
}

namespace velmora::deployment_specification {

enum class RevisionSource { Bluvo, GitHub, LocalFile, LocalDirectory };

// "Bluvo", "GitHub", "LocalFile", "LocalDirectory": the form used in logs ("revision_source").
std::string_view revision_source_name(RevisionSource source);

struct BluvoRevision {
  std::string bucket;
  std::string key;
  std::string bundle_type;  // "tar", "tgz" or "zip"
  std::optional<std::string> version;
  std::optional<std::string> etag;

  bool operator==(const BluvoRevision&) const = default;
};

struct GitHubRevision {
  std::string account;
  std::string repository;
  std::string commit_id;
  std::optional<std::string> access_token;  // the document's top-level "GitHubAccessToken"
  std::optional<std::string> bundle_type;   // not validated
  bool anonymous = true;                    // exactly when there is no access token

  bool operator==(const GitHubRevision&) const = default;
};

struct LocalRevision {
  std::string location;
  std::string bundle_type;  // "tar", "tgz", "zip" or "directory"

  bool operator==(const LocalRevision&) const = default;
};

using RevisionLocation = std::variant<BluvoRevision, GitHubRevision, LocalRevision>;

struct DeploymentSpec {
  std::string deployment_id;        // a safe path component
  std::string deployment_group_id;  // a safe path component
  std::string deployment_group_name;
  std::string application_name;
  std::string deployment_creator = "user";
  std::string deployment_type = "IN_PLACE";
  std::string appspec_filename = "appspec.yml";  // a safe revision-relative path
  // Upper-cased as given; whether it names a known behaviour is decided by the install command.
  std::string file_exists_behavior = "DISALLOW";
  std::optional<std::vector<std::string>> all_possible_lifecycle_events;
  std::optional<std::string> reuse_archive_from_deployment_id;
  RevisionLocation revision;
  RevisionSource revision_source = RevisionSource::Bluvo;

  // Verifies the envelope with the process environment, then parses the document.
  static std::expected<DeploymentSpec, DeploymentSpecError> parse(std::string_view format,
                                                                  std::string_view payload);
  // The same with an injected environment.
  static std::expected<DeploymentSpec, DeploymentSpecError> parse_with_env(
      std::string_view format, std::string_view payload, const system::EnvOps& env);
  // Builds the record from a document that is already parsed: no envelope, no log line.
  static std::expected<DeploymentSpec, DeploymentSpecError> from_json(
      const nlohmann::json& document);

  bool operator==(const DeploymentSpec&) const = default;
};

// The JSON text inside the envelope: signature verified for "PKCS7/JSON", plain text for "JSON"
// and "TEXT/JSON" in developer mode only.
std::expected<std::string, DeploymentSpecError> verify_and_extract(std::string_view format,
                                                                   std::string_view payload,
                                                                   const system::EnvOps& env);

// Parses and validates the JSON document of a specification.
std::expected<DeploymentSpec, DeploymentSpecError> parse_deployment_spec_data(
    std::string_view json_text);

// Builds the record from the document once its revision has been parsed.
std::expected<DeploymentSpec, DeploymentSpecError> build(const nlohmann::json& document,
                                                         RevisionSource source,
                                                         RevisionLocation revision);

// The plain deployment id inside a qrn-form identifier ("qrn:...:deployment/d-1" gives "d-1");
// any other text unchanged.
std::string extract_deployment_id(std::string_view text);

}  // namespace velmora::deployment_specification
