// Fuzz target: the checks the unpacker runs on a downloaded bundle before anything is extracted
// (declared sizes, entry names). The first byte picks the bundle type; the rest is the bundle.
#include <string>

#include "fuzz_target.h"
#include "host_command/bundle_unpacker.h"

namespace hc = velmora::host_command;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  static constexpr std::string_view kTypes[] = {"tar", "tgz", "zip"};
  const std::string_view type = kTypes[data[0] % 3];
  const std::string_view bytes = velmora::fuzz::as_text(data + 1, size - 1);
  const auto bundle = velmora::fuzz::write_scratch("bundle", bytes);
  static_cast<void>(hc::check_extraction_size(bundle, type, 1 << 20));
  static_cast<void>(hc::check_path_traversal(bundle, type));
  static_cast<void>(hc::first_unsafe_component(bytes));
  return 0;
}
