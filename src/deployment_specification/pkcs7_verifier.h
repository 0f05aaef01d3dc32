// Signature verification of "PKCS7/JSON" specification envelopes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "deployment_specification/deployment_spec_error.h"

namespace velmora::deployment_specification {

// Verifies PEM-encoded PKCS#7 signed data with the signer certificate it carries, checks that
// certificate against the anchors in the PEM file `trust_bundle`, and gives the signed content,
// which must be UTF-8. Every failure is a SignatureVerification error.
std::expected<std::string, DeploymentSpecError> verify_pkcs7(
    std::string_view pem, const std::filesystem::path& trust_bundle);

}  // namespace velmora::deployment_specification
