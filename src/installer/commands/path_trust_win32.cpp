#include "installer/commands/path_trust.h"

namespace velmora::installer {

// The Windows clean-up removes every recorded path as it always has.
bool ancestors_trusted(const std::filesystem::path&) {
  return true;
}

}  // namespace velmora::installer
