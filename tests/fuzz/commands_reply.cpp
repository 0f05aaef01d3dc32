// Fuzz target: what the commands service (or a proxy in front of it) may answer. The first byte
// picks the reply: one of the four operations' success bodies, or an error body whose status is
// taken from the second byte.
#include <string>

#include "fuzz_target.h"
#include "velmora-commands/error.h"
#include "velmora-commands/types.h"

namespace commands = velmora::commands;
namespace types = velmora::commands::types;
using velmora::fuzz::require;

namespace {

// A message is the body's own message, or a short frame around at most 512 bytes quoted from the
// body and the type name: never much longer than the body.
constexpr std::size_t kMaxQuoteAndFrame = 512 + 64;

template <typename Output>
void decode(std::string_view body) {
  const auto out = types::from_json<Output>(body);
  if (!out) {
    static_cast<void>(out.error().size());
  }
}

void decode_error(int status, std::string_view body) {
  const commands::Error error = commands::Error::from_response(status, body);
  if (status == 429) {
    require(error.kind() == commands::ErrorKind::Throttled, "429 is always throttling");
  }
  require(error.message().size() <= body.size() + kMaxQuoteAndFrame,
          "an error message is never much longer than the body");
  static_cast<void>(error.text());
  static_cast<void>(error.debug_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::string_view body = velmora::fuzz::as_text(data + 2, size - 2);
  switch (data[0] % 5) {
    case 0:
      decode<types::PollHostCommandOutput>(body);
      break;
    case 1:
      decode<types::PutHostCommandAcknowledgementOutput>(body);
      break;
    case 2:
      decode<types::GetDeploymentSpecificationOutput>(body);
      break;
    case 3:
      decode<types::PostHostCommandUpdateOutput>(body);
      break;
    default: {
      // 400..599 with 429 well represented.
      const int status = data[1] < 16 ? 429 : 400 + data[1] % 200;
      decode_error(status, body);
      break;
    }
  }
  return 0;
}
