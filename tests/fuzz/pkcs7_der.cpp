// Fuzz target: the binary side of a "PKCS7/JSON" specification envelope. The input is the DER
// structure the envelope's base64 text decodes to; the harness wraps it the way the service
// sends it, so every mutation reaches the ASN.1 reader and the signature checks instead of
// dying in the base64 or PEM framing. Verified against the same fixed throw-away anchor as the
// envelope target; the seeds are that target's signed envelopes, decoded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "fuzz_target.h"
#include "signed_envelope.h"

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
  velmora::fuzz::check_signed_envelope(as_pem(data, size));
  return 0;
}
