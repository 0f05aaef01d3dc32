// setenv/unsetenv for the test programs of the Windows build, whose C runtime has only
// _wputenv_s. Force-included into every Windows test program (tests/CMakeLists.txt), so that
// tests which set variables read the same on both platforms: values are UTF-8 as on Linux.
// Windows has no empty variables: setting "" removes. Also marks the program as started for
// scripts/wine-run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmora::testing::win32_env {

// UTF-8 to UTF-16 without <windows.h>, whose macros would leak into every test. Bytes that are
// not UTF-8 (tests of refused values set them) are widened one by one.
inline std::wstring widen(const char* utf8) {
  try {
    const auto* bytes = reinterpret_cast<const char8_t*>(utf8);
    return std::filesystem::path(std::u8string_view(bytes)).wstring();
  } catch (const std::filesystem::filesystem_error&) {
    std::wstring wide;
    for (const char* c = utf8; *c != '\0'; ++c)
      wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    return wide;
  }
}

// Tells scripts/wine-run that Wine started this program: it touches the file the variable names
// before anything else runs.
inline const bool started_mark_touched = [] {
  const wchar_t* mark = _wgetenv(L"VELMORA_STARTED_MARK");
  std::FILE* file = mark != nullptr ? _wfopen(mark, L"w") : nullptr;
  if (file != nullptr)
    std::fclose(file);
  return file != nullptr;
}();

}  // namespace velmora::testing::win32_env

inline int setenv(const char* name, const char* value, int overwrite) {
  using velmora::testing::win32_env::widen;
  if (overwrite == 0 && std::getenv(name) != nullptr)
    return 0;
  return _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

inline int unsetenv(const char* name) {
  return _wputenv_s(velmora::testing::win32_env::widen(name).c_str(), L"");
}
