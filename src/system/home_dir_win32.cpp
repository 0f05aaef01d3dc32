/*
 * Reads the profile folder from the environment, asking for its size first.
 */
#include <windows.h>

#include <string>

#include "system/home_dir.h"

namespace velmora::system {

std::optional<std::filesystem::path> home_dir() {
  const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (n == 0) {
    return std::nullopt;
  }
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(L"USERPROFILE", value.data(), n);
  // `n` counts the terminator, `got` does not; a larger `got` means the value grew between the
  // calls.
  if (got == 0 || got >= n) {
    return std::nullopt;
  }
  value.resize(got);
  return std::filesystem::path(value);
}

}  // namespace velmora::system
