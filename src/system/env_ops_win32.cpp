/*
 * Reads variables through the wide-character API, converting the name from UTF-8 and the value
 * back to it, and compares names with Windows' ordinal, case-insensitive rule.
 */
#include <windows.h>

#include <string>

#include "system/env_ops.h"
#include "system/wide_text.h"

namespace velmora::system {

std::optional<std::string> SystemEnvOps::get(std::string_view name) const {
  const int wide_len = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                             static_cast<int>(name.size()), nullptr, 0);
  // An empty name ends here as well, since MultiByteToWideChar fails on a length of zero.
  if (wide_len <= 0)
    return std::nullopt;
  std::wstring wide_name(static_cast<std::size_t>(wide_len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                        wide_name.data(), wide_len);

  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    // Zero means either an unset variable or an empty value. The last error, cleared before the
    // call, decides which.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
      value.clear();
      break;
    }
    // On success n excludes the terminator and is below the buffer size. Otherwise it is the size
    // needed with the terminator: a value of 300 characters returns 301. The loop then asks again,
    // as the value may have grown in between.
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);
  }
  // WideCharToMultiByte fails on a length of zero, which would turn an empty value into an unset
  // one.
  if (value.empty())
    return std::string();
  // Unpaired surrogates are not Unicode: such a value counts as unset.
  const int len =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                            static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
  if (len <= 0)
    return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                        out.data(), len, nullptr, nullptr);
  return out;
}

bool same_variable_name(std::string_view a, std::string_view b) {
  const std::wstring wide_a = widen(a);
  const std::wstring wide_b = widen(b);
  return ::CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace velmora::system
