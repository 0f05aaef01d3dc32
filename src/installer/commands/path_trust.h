// Whether the clean-up may follow the links on the way to a recorded path.
#pragma once

#include <filesystem>

namespace velmora::installer {

// True when every symbolic link among the ancestors of `path` is one only the agent's own account
// could have put there: owned by it, in a directory no other account may change. A link another
// user planted in place of a directory the agent created (say, in a directory an AppSpec gave to
// that user) would otherwise steer the clean-up's deletes to any file on the host. Ancestors that
// cannot be read do not count against the path: removing it then finds nothing.
bool ancestors_trusted(const std::filesystem::path& path);

}  // namespace velmora::installer
