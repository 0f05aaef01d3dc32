// setenv/unsetenv for the test programs of the Windows build, whose C runtime has only _putenv_s.
// Force-included into every Windows test program (tests/CMakeLists.txt), so that tests which set
// variables read the same on both platforms. Windows has no empty variables: setting "" removes.
#pragma once

#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr)
    return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
  return _putenv_s(name, "");
}
