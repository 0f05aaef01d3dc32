/*
 * Removes a tree by listing folders with the Win32 find calls and sending each deletion through
 * `TreeRemovalCalls`. The first pass deletes files and links and collects the folders, the second
 * removes the folders in reverse. Failures travel as false with the cause left in GetLastError, so
 * the code has to be read before another call can overwrite it. `own_status` applies the same
 * reparse point test to a single entry.
 */
#include "system/remove_tree.h"

#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "system/remove_tree_win32.h"
#include "system/wide_text.h"

namespace velmora::system {
namespace win32 {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool is_reparse_point(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_directory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A leaf: a file, or any reparse point, which goes as the link it is.
bool remove_leaf(const std::wstring& path, DWORD attributes, TreeRemovalCalls& calls) {
  return is_directory(attributes) ? calls.remove_directory(path) : calls.delete_file(path);
}

}  // namespace

bool retry_while_shared(const std::function<bool()>& attempt) {
  constexpr int kAttempts = 5;
  for (int i = 1;; ++i) {
    if (attempt())
      return true;
    const DWORD error = ::GetLastError();
    // The last attempt returns without a pause, and any error other than the two sharing ones ends
    // the loop at once.
    if (i == kAttempts || (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION))
      return false;
    // The pauses grow, 100, 200, 300 and 400 ms, so five failed attempts wait about one second in
    // all. The sleep may change the last error, hence it is set again afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
    ::SetLastError(error);
  }
}

bool TreeRemovalCalls::remove_directory(const std::wstring& path) {
  return retry_while_shared([&] { return ::RemoveDirectoryW(path.c_str()) != 0; });
}

bool TreeRemovalCalls::delete_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // DeleteFileW refuses a read-only file with access denied, which is not retried, so the
  // attribute goes first. INVALID_FILE_ATTRIBUTES has all bits set and would otherwise pass for
  // read-only.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  return retry_while_shared([&] { return ::DeleteFileW(path.c_str()) != 0; });
}

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& dir,
                                                 TreeRemovalCalls& calls) {
  const std::wstring top = extended_path(dir);
  WIN32_FIND_DATAW data{};
  // The entry as its parent lists it: a link shows there as what it is.
  HANDLE find = ::FindFirstFileW(top.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    if (is_missing(::GetLastError()))
      return {};
    return std::unexpected(last_error());
  }
  ::FindClose(find);
  if (is_reparse_point(data.dwFileAttributes) || !is_directory(data.dwFileAttributes)) {
    if (!remove_leaf(top, data.dwFileAttributes, calls))
      return std::unexpected(last_error());
    return {};
  }
  // Files and links go as they are found; folders deepest first once they are empty.
  std::vector<std::wstring> pending{top};
  std::vector<std::wstring> folders;
  while (!pending.empty()) {
    std::wstring current = std::move(pending.back());
    pending.pop_back();
    find = ::FindFirstFileW((current + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
      return std::unexpected(last_error());
    std::error_code failure;
    do {
      const std::wstring_view name(data.cFileName);
      // These two stand for the folder itself and its parent, and queuing them would loop or leave
      // the tree. `continue` still runs the loop condition, which moves on to the next entry.
      if (name == L"." || name == L"..")
        continue;
      std::wstring path = current + L"\\" + data.cFileName;
      // A junction or folder link carries the directory attribute too, so that attribute alone
      // must not lead to a descent. Such an entry goes to `remove_leaf`, which removes it with
      // `remove_directory`.
      if (is_directory(data.dwFileAttributes) && !is_reparse_point(data.dwFileAttributes)) {
        pending.push_back(std::move(path));
      } else if (!remove_leaf(path, data.dwFileAttributes, calls)) {
        // Saved now because closing the find handle may change the last error.
        failure = last_error();
        break;
      }
    } while (::FindNextFileW(find, &data));
    // Without a saved failure the loop ended because FindNextFileW returned false. Only
    // ERROR_NO_MORE_FILES then means that the listing was complete.
    if (!failure && ::GetLastError() != ERROR_NO_MORE_FILES)
      failure = last_error();
    ::FindClose(find);
    if (failure)
      return std::unexpected(failure);
    folders.push_back(std::move(current));
  }
  // Folders are recorded before their subfolders, so walking backwards empties each one before its
  // own turn.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!calls.remove_directory(*it))
      return std::unexpected(last_error());
  }
  return {};
}

}  // namespace win32

std::filesystem::file_status own_status(const std::filesystem::directory_entry& entry,
                                        std::error_code& ec) {
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW(extended_path(entry.path()).c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    ::FindClose(find);
    // A reparse point is reported as a symlink whatever its kind. Everything else, including an
    // entry that cannot be found, gets its status and error from the library call below.
    if (win32::is_reparse_point(data.dwFileAttributes)) {
      // The caller's `ec` may still hold an earlier error.
      ec.clear();
      return std::filesystem::file_status(std::filesystem::file_type::symlink);
    }
  }
  return entry.symlink_status(ec);
}

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& dir) {
  win32::TreeRemovalCalls calls;
  return win32::remove_tree(dir, calls);
}

}  // namespace velmora::system
