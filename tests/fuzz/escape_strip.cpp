// Fuzz target: script output turned into log text (lossy UTF-8 decoding, then the stripper of
// terminal escape sequences and control characters).
#include <span>
#include <string>

#include "fuzz_target.h"
#include "lifecycle_event/output_text.h"
#include "system/env_ops.h"

using velmora::fuzz::require;
namespace le = velmora::lifecycle_event;

namespace {

// True when `text` holds a C0 control other than the newline, DEL, or a C1 control (U+0080 to
// U+009F, encoded as C2 80 to C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) {
      return true;
    }
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = velmora::fuzz::as_text(data, size);
  const std::string decoded = le::decode_utf8_lossy(std::span<const char>(raw.data(), raw.size()));
  require(velmora::system::is_valid_utf8(decoded), "lossy decoding gives valid UTF-8");
  if (velmora::system::is_valid_utf8(raw)) {
    require(decoded == raw, "valid UTF-8 comes back unchanged");
  }
  const std::string stripped = le::strip_terminal_escapes(decoded);
  require(velmora::system::is_valid_utf8(stripped), "stripping keeps valid UTF-8");
  require(!has_control(stripped), "no control character but the newline is left");
  require(stripped.size() <= decoded.size(), "stripping never adds text");
  return 0;
}
