// The revision object of a specification document: where the deployment's bundle comes from.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "deployment_specification/deployment_spec.h"

namespace velmora::deployment_specification::revision {

// Reads "Revision" of the whole document and the object its "RevisionType" selects.
std::expected<std::pair<RevisionSource, RevisionLocation>, DeploymentSpecError> parse(
    const nlohmann::json& document);

std::expected<BluvoRevision, DeploymentSpecError> parse_bluvo(const nlohmann::json& object);
// `access_token`: the document's top-level "GitHubAccessToken" when it is a string.
std::expected<GitHubRevision, DeploymentSpecError> parse_github(
    const nlohmann::json& object, std::optional<std::string> access_token);
std::expected<LocalRevision, DeploymentSpecError> parse_local(const nlohmann::json& object);

}  // namespace velmora::deployment_specification::revision
