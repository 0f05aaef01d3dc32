/*
 * Builds specification errors and renders them as text. Each factory pairs a kind with a detail,
 * and `text` picks the wording by kind, so the detail must suit it: a bare key name for a missing
 * field, the format itself for an unsupported one.
 */
#include "deployment_specification/deployment_spec_error.h"

#include <fmt/format.h>

namespace velmora::deployment_specification {

DeploymentSpecError DeploymentSpecError::missing_field(std::string detail) {
  return {Kind::MissingField, std::move(detail)};
}
DeploymentSpecError DeploymentSpecError::invalid_revision(std::string detail) {
  return {Kind::InvalidRevision, std::move(detail)};
}
DeploymentSpecError DeploymentSpecError::invalid_bundle_type(std::string detail) {
  return {Kind::InvalidBundleType, std::move(detail)};
}
DeploymentSpecError DeploymentSpecError::unsupported_format(std::string format) {
  return {Kind::UnsupportedFormat, std::move(format)};
}
DeploymentSpecError DeploymentSpecError::signature_verification(std::string detail) {
  return {Kind::SignatureVerification, std::move(detail)};
}
DeploymentSpecError DeploymentSpecError::malformed(std::string detail) {
  return {Kind::Malformed, std::move(detail)};
}

std::string DeploymentSpecError::text() const {
  switch (kind_) {
    case Kind::MissingField:
      return fmt::format("Deployment Spec has no {}", detail_);
    case Kind::InvalidRevision:
    // These details are complete messages already and get no prefix, so the factory's caller must
    // pass a full sentence.
    case Kind::InvalidBundleType:
      return detail_;
    case Kind::UnsupportedFormat:
      return fmt::format("Unsupported DeploymentSpecification format: {}", detail_);
    case Kind::SignatureVerification:
      return fmt::format("Signature verification failed: {}", detail_);
    case Kind::Malformed:
      return fmt::format("Parse error: {}", detail_);
  }
  // Covers a kind outside the enumerators, for which the switch returns nothing.
  return detail_;
}

}  // namespace velmora::deployment_specification
