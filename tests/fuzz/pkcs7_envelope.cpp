// Fuzz target: a "PKCS7/JSON" specification envelope, verified against a fixed throw-away trust
// anchor. The seeds are envelopes that anchor signed, so mutations start from structures that
// verify.
#include <map>
#include <string>

#include "deployment_specification/deployment_spec.h"
#include "fuzz_target.h"
#include "system/env_ops.h"

namespace ds = velmora::deployment_specification;
using velmora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velmora::system::MapEnvOps env(std::map<std::string, std::string, std::less<>>{
      {"VELMORA_SPEC_TRUST_BUNDLE", VELMORA_FUZZ_DIR "/fixtures/spec-signers.pem"}});
  const auto content =
      ds::verify_and_extract("PKCS7/JSON", velmora::fuzz::as_text(data, size), env);
  if (!content) {
    static_cast<void>(content.error().text());
    return 0;
  }
  require(velmora::system::is_valid_utf8(*content), "signed content is UTF-8");
  static_cast<void>(ds::parse_deployment_spec_data(*content));
  return 0;
}
