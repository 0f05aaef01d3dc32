/*
 * Turns raw bytes into log text with three separate functions: one replaces malformed UTF-8, one
 * removes terminal control sequences, one quotes values that hold control characters. Decoding
 * classifies each lead byte, then checks the bytes after it against the allowed ranges. Stripping
 * is a single forward scan whose helpers share one cursor; each consumes its part of a sequence
 * and leaves the cursor on the next unread byte. C1 controls are recognised in their two-byte
 * UTF-8 form, so decoding has to come before stripping.
 */
#include "lifecycle_event/output_text.h"

#include <cstddef>
#include <cstdint>

#include "config/text.h"

namespace velmora::lifecycle_event {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint8_t byte_at(std::span<const char> bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

// How many bytes the sequence led by `lead` has, and the range its first continuation byte must
// fall in (the later ones are always 80..BF); 0 for a byte that cannot start a sequence.
struct Lead {
  std::size_t length;
  std::uint8_t low;
  std::uint8_t high;
};

// The narrowed ranges reject overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
// (F4). For example, ED A0 80 would be U+D800, but A0 lies above the limit of 9F.
Lead classify(std::uint8_t lead) {
  if (lead < 0x80)
    return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF)
    return {2, 0x80, 0xBF};
  if (lead == 0xE0)
    return {3, 0xA0, 0xBF};
  // Has to precede the E1..EF test, which also covers ED and would let surrogates through.
  if (lead == 0xED)
    return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF)
    return {3, 0x80, 0xBF};
  if (lead == 0xF0)
    return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3)
    return {4, 0x80, 0xBF};
  if (lead == 0xF4)
    return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool is_c0_or_del(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Escape-sequence kinds by their introducer (the byte after ESC, or the C1 code).
enum class Introducer { Csi, StringUntilTerminator, None };

Introducer introducer_for(unsigned char c) {
  switch (c) {
    case '[':
      return Introducer::Csi;
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      return Introducer::StringUntilTerminator;
    default:
      return Introducer::None;
  }
}

// The ESC-form introducer matching a C1 control U+0080..U+009F.
unsigned char c1_to_escape_form(unsigned char second_byte) {
  // U+009B is C2 9B in UTF-8, and 9B - 80 + 40 = 5B, which is '[', the CSI introducer.
  return static_cast<unsigned char>(second_byte - 0x80 + 0x40);
}

class Stripper {
 public:
  explicit Stripper(std::string_view text) : text_(text) {}

  std::string run() {
    out_.reserve(text_.size());
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\n') {
        out_.push_back('\n');
        ++pos_;
      } else if (c == 0x1B) {
        ++pos_;
        escape();
      } else if (is_c0_or_del(c)) {
        ++pos_;
      } else if (c1_at(pos_)) {
        const auto code = static_cast<unsigned char>(text_[pos_ + 1]);
        pos_ += 2;
        // A code that introduces nothing loses only its own two bytes: U+0085 maps to 'E', which
        // gives None, and the text after it is kept.
        sequence(introducer_for(c1_to_escape_form(code)));
      } else {
        out_.push_back(static_cast<char>(c));
        ++pos_;
      }
    }
    return std::move(out_);
  }

 private:
  bool c1_at(std::size_t i) const {
    return i + 1 < text_.size() && static_cast<unsigned char>(text_[i]) == 0xC2 &&
           static_cast<unsigned char>(text_[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text_[i + 1]) <= 0x9F;
  }

  // After ESC.
  void escape() {
    if (pos_ >= text_.size())
      return;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    const Introducer kind = introducer_for(c);
    if (kind != Introducer::None) {
      ++pos_;
      sequence(kind);
      return;
    }
    // nF escapes: intermediates 0x20..0x2F then one final byte; Fp/Fe/Fs: one byte 0x30..0x7E.
    std::size_t i = pos_;
    while (i < text_.size() && static_cast<unsigned char>(text_[i]) >= 0x20 &&
           static_cast<unsigned char>(text_[i]) <= 0x2F) {
      ++i;
    }
    // Without a final byte the cursor stays just after ESC, so only ESC is dropped and run()
    // judges the rest. With one, as in ESC ( B, the whole sequence goes.
    if (i < text_.size() && static_cast<unsigned char>(text_[i]) >= 0x30 &&
        static_cast<unsigned char>(text_[i]) <= 0x7E) {
      pos_ = i + 1;
    }
  }

  void sequence(Introducer kind) {
    if (kind == Introducer::Csi) {
      csi();
    } else if (kind == Introducer::StringUntilTerminator) {
      until_terminator();
    }
  }

  // Parameters 0x30..0x3F, intermediates 0x20..0x2F, final 0x40..0x7E. Anything else ends the
  // sequence unconsumed.
  void csi() {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c >= 0x20 && c <= 0x3F) {
        ++pos_;
      } else if (c >= 0x40 && c <= 0x7E) {
        ++pos_;
        return;
      } else {
        // Left unread for run() to handle, so a newline that interrupts a sequence still reaches
        // the output.
        return;
      }
    }
  }

  // OSC, DCS, SOS, PM and APC strings end with BEL, ESC \ or the C1 string terminator.
  void until_terminator() {
    // A string without a terminator is consumed to the end of the text, newlines included.
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == 0x07) {
        ++pos_;
        return;
      }
      if (c == 0x1B && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\\') {
        pos_ += 2;
        return;
      }
      if (c1_at(pos_) && static_cast<unsigned char>(text_[pos_ + 1]) == 0x9C) {
        pos_ += 2;
        return;
      }
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string out_;
};

}  // namespace

std::string decode_utf8_lossy(std::span<const char> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Lead lead = classify(byte_at(bytes, i));
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t n = 1;
    bool valid = true;
    for (; n < lead.length; ++n) {
      if (i + n >= bytes.size()) {
        valid = false;
        break;
      }
      const std::uint8_t b = byte_at(bytes, i + n);
      const std::uint8_t low = n == 1 ? lead.low : 0x80;
      const std::uint8_t high = n == 1 ? lead.high : 0xBF;
      if (b < low || b > high) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(bytes.data() + i, lead.length);
    } else {
      out += kReplacement;
    }
    // n covers the lead and the continuation bytes accepted so far, so the byte that failed is
    // examined again as a possible lead: E2 82 41 yields one U+FFFD and then 'A'.
    i += n;
  }
  return out;
}

std::string strip_terminal_escapes(std::string_view text) {
  return Stripper(text).run();
}

std::string printable_value(std::string_view text) {
  for (const char ch : text) {
    // Quotes and backslashes alone do not trigger quoting; such text is returned as it is.
    if (is_c0_or_del(static_cast<unsigned char>(ch))) {
      return config::quote_escaped(text);
    }
  }
  return std::string(text);
}

}  // namespace velmora::lifecycle_event
