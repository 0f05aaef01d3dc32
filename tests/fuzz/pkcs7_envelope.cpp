// Fuzz target: a "PKCS7/JSON" specification envelope, verified against a fixed throw-away trust
// anchor. The seeds are envelopes that anchor signed, so mutations start from structures that
// verify.
#include <cstddef>
#include <cstdint>

#include "fuzz_target.h"
#include "signed_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::check_signed_envelope(velmora::fuzz::as_text(data, size));
  return 0;
}
