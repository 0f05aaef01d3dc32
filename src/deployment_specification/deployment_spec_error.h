// Why a deployment specification was rejected. The texts are what the command thread logs.
#pragma once

#include <string>

namespace velmora::deployment_specification {

class DeploymentSpecError {
 public:
  enum class Kind {
    MissingField,           // "Deployment Spec has no {}"
    InvalidRevision,        // "{}"
    InvalidBundleType,      // "{}"
    UnsupportedFormat,      // "Unsupported DeploymentSpecification format: {}"
    SignatureVerification,  // "Signature verification failed: {}"
    Malformed,              // "Parse error: {}"
  };

  DeploymentSpecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static DeploymentSpecError missing_field(std::string detail);
  static DeploymentSpecError invalid_revision(std::string detail);
  static DeploymentSpecError invalid_bundle_type(std::string detail);
  static DeploymentSpecError unsupported_format(std::string format);
  static DeploymentSpecError signature_verification(std::string detail);
  static DeploymentSpecError malformed(std::string detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string text() const;

  bool operator==(const DeploymentSpecError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace velmora::deployment_specification
