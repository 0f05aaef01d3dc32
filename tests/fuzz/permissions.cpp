// Fuzz target: the permissions section of an AppSpec. The first byte picks what the rest is fed
// to: the section itself inside a minimal document, or one of the value parsers behind it (mode,
// ACL entry, SELinux range).
#include <string>

#include "application_specification/app_spec.h"
#include "fuzz_target.h"

using namespace velmora::application_specification;
using velmora::fuzz::require;

namespace {

void section(std::string_view text) {
  const auto spec = AppSpec::parse("version: 0.0\nos: linux\npermissions:\n" + std::string(text));
  if (!spec) {
    static_cast<void>(spec.error().text());
    return;
  }
  for (const Permission& p : spec->permissions()) {
    require(!p.object().empty(), "a permission names its object");
    static_cast<void>(p.validate_file_permission());
    static_cast<void>(p.validate_file_acl());
    for (std::string_view below : {"/a", "/a/b.conf", "/x/y/z", ""}) {
      static_cast<void>(p.matches_pattern(p.object() + std::string(below)));
      static_cast<void>(p.matches_except(p.object() + std::string(below)));
    }
    require(!p.matches_pattern(p.object()), "the object itself never matches its pattern");
  }
}

void mls_range(std::string_view text) {
  const auto range = MlsRange::parse(text);
  if (!range) {
    return;
  }
  require(range->low_sensitivity() <= range->high_sensitivity(), "range low <= high");
  // The canonical text reads back as the same range.
  const auto again = MlsRange::parse(range->text());
  require(again.has_value() && *again == *range, "MLS range canonical text round-trips");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text = velmora::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      section(text);
      break;
    case 1:
      if (const auto mode = Mode::from_octal(text)) {
        require(mode->bits() <= 07777, "a mode holds twelve bits");
      }
      break;
    case 2:
      static_cast<void>(AclEntry::parse(text));
      break;
    default:
      mls_range(text);
      break;
  }
  return 0;
}
