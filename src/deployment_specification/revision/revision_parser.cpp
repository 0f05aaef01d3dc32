/*
 * Turns the "Revision" object of a parsed specification into a source tag paired with the
 * filled-in struct for that source. Control starts in parse, which reads "RevisionType" and passes
 * the one sub-object that type names to a source-specific parser. Each of those parsers first
 * checks that its required keys are given, then that they are strings, and last, where the bundle
 * type is required, that it is a known one. The first failed check ends the parse and its error
 * travels back unchanged as a value.
 */
#include "deployment_specification/revision/revision_parser.h"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "deployment_specification/json_keys.h"

namespace velmora::deployment_specification::revision {

namespace {

using detail::is_given;
using detail::member;
using nlohmann::json;

// A required key that is given but not a string is refused rather than coerced.
std::expected<std::string, DeploymentSpecError> required_string(const json& object,
                                                                std::string_view key,
                                                                std::string_view revision_kind) {
  // string_value gives nothing for a value that is not a string, so a number such as 7 ends here
  // as a malformed-document error naming the key.
  auto value = detail::string_value(member(object, key));
  if (!value) {
    return std::unexpected(DeploymentSpecError::malformed(
        fmt::format("{} in {} must be a string", key, revision_kind)));
  }
  return *value;
}

// N is deduced from the caller's array, so the lists of three keys and the list of two share this
// check. One key not given is enough to fail.
template <std::size_t N>
bool all_given(const json& object, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (!is_given(member(object, key))) {
      return false;
    }
  }
  return true;
}

// Adds the tag to a parser's result so that parse can return the variant. The tag comes from the
// caller because LocalRevision serves two sources and cannot tell them apart by its type.
template <typename Revision>
std::expected<std::pair<RevisionSource, RevisionLocation>, DeploymentSpecError> tagged(
    RevisionSource source, std::expected<Revision, DeploymentSpecError> parsed) {
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return std::pair<RevisionSource, RevisionLocation>{source, std::move(*parsed)};
}

}  // namespace

std::expected<BluvoRevision, DeploymentSpecError> parse_bluvo(const json& object) {
  constexpr std::array<std::string_view, 3> keys{"Bucket", "Key", "BundleType"};
  // Runs before the string check so that an absent key is reported as an incomplete revision,
  // naming the whole set, and not as a key of the wrong type.
  if (!all_given(object, keys)) {
    return std::unexpected(DeploymentSpecError::invalid_revision(
        "BluvoRevision in Deployment Spec must specify Bucket, Key and BundleType"));
  }
  BluvoRevision revision;
  // Each pair ties a key to the address of its field, so the loop fills `revision` in place.
  // Copying the pair into `auto` is harmless because the copied pointer still targets the same
  // field.
  for (auto [key, field] : {std::pair{"Bucket", &revision.bucket}, std::pair{"Key", &revision.key},
                            std::pair{"BundleType", &revision.bundle_type}}) {
    auto value = required_string(object, key, "BluvoRevision");
    if (!value) {
      return std::unexpected(value.error());
    }
    *field = std::move(*value);
  }
  // The comparison is exact and case-sensitive: "tgz" passes, while "TGZ" and ".tgz" are refused.
  if (revision.bundle_type != "tar" && revision.bundle_type != "tgz" &&
      revision.bundle_type != "zip") {
    return std::unexpected(DeploymentSpecError::invalid_bundle_type(
        "BundleType in BluvoRevision must be tar, tgz or zip"));
  }
  // Both are optional. A value that is not a string is treated like an absent one and raises no
  // error, unlike the required keys above.
  revision.version = detail::string_value(member(object, "Version"));
  revision.etag = detail::string_value(member(object, "ETag"));
  return revision;
}

std::expected<GitHubRevision, DeploymentSpecError> parse_github(
    const json& object, std::optional<std::string> access_token) {
  constexpr std::array<std::string_view, 3> keys{"Account", "Repository", "CommitId"};
  if (!all_given(object, keys)) {
    return std::unexpected(DeploymentSpecError::invalid_revision(
        "GitHubRevision in Deployment Spec must specify Account, Repository and CommitId"));
  }
  const json& anonymous = member(object, "Anonymous");
  // Only a JSON boolean false triggers this check. An absent "Anonymous", or the string "false",
  // passes on without it.
  if (anonymous.is_boolean() && !anonymous.get<bool>() && !is_given(member(object, "OAuthToken"))) {
    return std::unexpected(DeploymentSpecError::invalid_revision(
        "GitHubRevision with Anonymous=false must specify OAuthToken"));
  }
  GitHubRevision revision;
  for (auto [key, field] :
       {std::pair{"Account", &revision.account}, std::pair{"Repository", &revision.repository},
        std::pair{"CommitId", &revision.commit_id}}) {
    auto value = required_string(object, key, "GitHubRevision");
    if (!value) {
      return std::unexpected(value.error());
    }
    *field = std::move(*value);
  }
  // Optional for this source, and accepted here without comparison against a list of types.
  revision.bundle_type = detail::string_value(member(object, "BundleType"));
  // Decided by whether the caller passed a token, not by the document's "Anonymous" key.
  revision.anonymous = !access_token.has_value();
  revision.access_token = std::move(access_token);
  return revision;
}

std::expected<LocalRevision, DeploymentSpecError> parse_local(const json& object) {
  constexpr std::array<std::string_view, 2> keys{"Location", "BundleType"};
  if (!all_given(object, keys)) {
    return std::unexpected(DeploymentSpecError::invalid_revision(
        "LocalRevision in Deployment Spec must specify Location and BundleType"));
  }
  LocalRevision revision;
  for (auto [key, field] : {std::pair{"Location", &revision.location},
                            std::pair{"BundleType", &revision.bundle_type}}) {
    auto value = required_string(object, key, "LocalRevision");
    if (!value) {
      return std::unexpected(value.error());
    }
    *field = std::move(*value);
  }
  const std::string& type = revision.bundle_type;
  // "directory" is accepted here in addition to the three archive types.
  if (type != "tar" && type != "tgz" && type != "zip" && type != "directory") {
    return std::unexpected(DeploymentSpecError::invalid_bundle_type(
        "BundleType in LocalRevision must be tar, tgz, zip, or directory"));
  }
  return revision;
}

std::expected<std::pair<RevisionSource, RevisionLocation>, DeploymentSpecError> parse(
    const json& document) {
  const json& revision = member(document, "Revision");
  if (!is_given(revision)) {
    return std::unexpected(DeploymentSpecError::missing_field("Must specify a revison"));
  }
  const json& type_value = member(revision, "RevisionType");
  // Absence is tested before the type, so a missing "RevisionType" is a missing field while a
  // number there is a malformed document.
  if (!is_given(type_value)) {
    return std::unexpected(DeploymentSpecError::missing_field("Must specify a revision source"));
  }
  auto type = detail::string_value(type_value);
  if (!type) {
    return std::unexpected(DeploymentSpecError::malformed("RevisionType must be a string"));
  }
  if (*type == "Bluvo") {
    return tagged(RevisionSource::Bluvo, parse_bluvo(member(revision, "BluvoRevision")));
  }
  if (*type == "GitHub") {
    // The token sits at the top level of the document, outside "Revision", so it is read here and
    // passed in.
    return tagged(RevisionSource::GitHub,
                  parse_github(member(revision, "GitHubRevision"),
                               detail::string_value(member(document, "GitHubAccessToken"))));
  }
  if (*type == "Local File") {
    return tagged(RevisionSource::LocalFile, parse_local(member(revision, "LocalRevision")));
  }
  if (*type == "Local Directory") {
    return tagged(RevisionSource::LocalDirectory, parse_local(member(revision, "LocalRevision")));
  }
  // Reached by a "RevisionType" string that matches none of the four names exactly, for instance
  // "bluvo" in lower case.
  return std::unexpected(DeploymentSpecError::invalid_revision(
      "Exactly one of BluvoRevision, GitHubRevision, or LocalRevision must be specified"));
}

}  // namespace velmora::deployment_specification::revision
