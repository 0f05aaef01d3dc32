// Fuzz target: the binary side of a "PKCS7/JSON" specification envelope. The input is the DER
// structure the envelope's base64 text decodes to; the harness wraps it the way the service
// sends it, so every mutation reaches the ASN.1 reader and the signature checks instead of
// dying in the base64 or PEM framing. Verified against the same fixed throw-away anchor as the
// envelope target; the seeds are that target's signed envelopes, decoded.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "deployment_specification/deployment_spec.h"
#include "fuzz_target.h"
#include "system/env_ops.h"

namespace ds = velmora::deployment_specification;
using velmora::fuzz::require;

namespace {

// The PEM text of `der`, in 64-character lines as PEM writers produce them.
std::string as_pem(const std::uint8_t* der, std::size_t size) {
  std::string pem = "-----BEGIN PKCS7-----\n";
  std::vector<unsigned char> line(4 * (48 / 3) + 1);
  for (std::size_t at = 0; at < size; at += 48) {
    const std::size_t chunk = std::min<std::size_t>(48, size - at);
    const int written = EVP_EncodeBlock(line.data(), der + at, static_cast<int>(chunk));
    pem.append(reinterpret_cast<const char*>(line.data()), static_cast<std::size_t>(written));
    pem += '\n';
  }
  pem += "-----END PKCS7-----\n";
  return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velmora::system::MapEnvOps env(std::map<std::string, std::string, std::less<>>{
      {"VELMORA_SPEC_TRUST_BUNDLE", VELMORA_FUZZ_DIR "/fixtures/spec-signers.pem"}});
  const auto content = ds::verify_and_extract("PKCS7/JSON", as_pem(data, size), env);
  if (!content) {
    static_cast<void>(content.error().text());
    return 0;
  }
  require(velmora::system::is_valid_utf8(*content), "signed content is UTF-8");
  static_cast<void>(ds::parse_deployment_spec_data(*content));
  return 0;
}
