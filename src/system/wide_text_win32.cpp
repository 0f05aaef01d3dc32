/*
 * Converts text between UTF-8 and UTF-16 by calling the Windows API twice, once to measure and
 * once to fill. The path functions build on this pattern: `final_path` opens its argument through
 * `extended_path`, and `system_error_text` ends in `narrow_lossy`. Failures come back as empty
 * text, the unchanged input or an error value.
 */
#include "system/wide_text.h"

#include <windows.h>

#include <memory>

namespace velmora::system {
namespace {

std::string to_utf8(std::wstring_view utf16, DWORD flags) {
  if (utf16.empty())
    return {};
  // The explicit length means that no terminating null is counted or written.
  const int n = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  // With WC_ERR_INVALID_CHARS an unpaired surrogate makes the count 0. The empty result is the
  // failure sign that `narrow` looks for.
  if (n <= 0)
    return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty())
    return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0)
    return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::optional<std::string> narrow(std::wstring_view utf16) {
  std::string out = to_utf8(utf16, WC_ERR_INVALID_CHARS);
  // Empty output is an error only for non-empty input; empty text converts to empty text.
  if (out.empty() && !utf16.empty())
    return std::nullopt;
  return out;
}

std::string narrow_lossy(std::wstring_view utf16) {
  return to_utf8(utf16, 0);
}

std::wstring extended_path(const std::filesystem::path& path) {
  const std::wstring text = path.wstring();
  if (!path.is_absolute() || text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)"))
    return text;
  // The prefix turns off every normalisation: "/", "." and ".." must be gone before.
  const DWORD size = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD n = size == 0 ? 0 : ::GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
  // `size` counts the terminating null and a successful `n` does not, so `n >= size` means that
  // the path did not fit.
  if (n == 0 || n >= size)
    return text;
  full.resize(n);
  // A share swaps its two leading backslashes for the prefix: "\\server\share\f" becomes
  // "\\?\UNC\server\share\f".
  if (full.starts_with(LR"(\\)"))
    return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

std::expected<std::wstring, std::error_code> final_path(const std::filesystem::path& path) {
  // Access 0 asks for no read or write right, and FILE_FLAG_BACKUP_SEMANTICS is what lets a
  // directory be opened.
  const HANDLE h = ::CreateFileW(extended_path(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(
        std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                        FILE_NAME_NORMALIZED);
  // When the buffer is too small, `n` is the size needed including the null: a 300-character path
  // answers 301, and the second call gets 302.
  if (n >= out.size()) {
    out.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                    FILE_NAME_NORMALIZED);
  }
  // Read before `CloseHandle`, which may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0 || n >= out.size())
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
  out.resize(n);
  return out;
}

std::string system_error_text(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The system allocated this buffer, so `LocalFree` must release it. On failure `text` stays null
  // and `n` is 0, which leads to the "error <code>" fallback.
  const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owner(text, &::LocalFree);
  std::wstring_view message(text, n);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  if (message.empty())
    return "error " + std::to_string(code);
  return narrow_lossy(message);
}

}  // namespace velmora::system
