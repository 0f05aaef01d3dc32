// What both envelope targets check once they have the envelope's text: verified against the fixed
// throw-away anchor of the fuzz fixtures, a signed content is UTF-8 and parses or is refused
// without harm.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "deployment_specification/deployment_spec.h"
#include "fuzz_target.h"
#include "system/env_ops.h"

namespace velmora::fuzz {

inline void check_signed_envelope(std::string_view envelope) {
  namespace ds = velmora::deployment_specification;
  static const system::MapEnvOps env(std::map<std::string, std::string, std::less<>>{
      {"VELMORA_SPEC_TRUST_BUNDLE", VELMORA_FUZZ_DIR "/fixtures/spec-signers.pem"}});
  const auto content = ds::verify_and_extract("PKCS7/JSON", envelope, env);
  if (!content) {
    static_cast<void>(content.error().text());
    return;
  }
  require(system::is_valid_utf8(*content), "signed content is UTF-8");
  static_cast<void>(ds::parse_deployment_spec_data(*content));
}

}  // namespace velmora::fuzz
