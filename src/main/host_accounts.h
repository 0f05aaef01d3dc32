// Whether a user or group name that an AppSpec uses exists on this host.
#pragma once

#include <string>

namespace velmora::main {

bool user_exists(const std::string& name);
bool group_exists(const std::string& name);

}  // namespace velmora::main
