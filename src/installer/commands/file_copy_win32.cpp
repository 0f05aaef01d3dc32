#include <windows.h>

#include <string>

#include "installer/commands/file_copy.h"
#include "system/remove_tree_win32.h"
#include "system/wide_text.h"

namespace velmora::installer {

namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// The attributes as the parent's listing shows them (a link shows as a reparse point there);
// none when nothing is there.
std::optional<DWORD> listed_attributes(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return std::nullopt;
  ::FindClose(find);
  return data.dwFileAttributes;
}

void copy_times(const std::wstring& source, const std::wstring& destination) {
  HANDLE in = ::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE)
    return;
  FILETIME access{};
  FILETIME write{};
  const bool have_times = ::GetFileTime(in, nullptr, &access, &write) != 0;
  ::CloseHandle(in);
  if (!have_times)
    return;
  HANDLE out =
      ::CreateFileW(destination.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    ::SetFileTime(out, nullptr, &access, &write);
    ::CloseHandle(out);
  }
}

}  // namespace

// Nothing is kept between copies: Windows resolves whole paths.
struct FileCopier::Directories {};

FileCopier::FileCopier() : directories_(std::make_unique<Directories>()) {}

FileCopier::~FileCopier() = default;

// The copy goes to a new file beside the destination, which is then renamed over it: whatever
// stood there (a file, a link) is replaced as an entry, never opened and written into.
std::expected<FileCopier::Result, std::error_code> FileCopier::copy(
    const std::filesystem::path::string_type& source, const system::DirHandle& to_dir,
    const std::filesystem::path& name, bool follow_links) {
  const std::filesystem::path destination = to_dir.path() / name;
  const std::wstring from = system::extended_path(source);
  const std::wstring to = system::extended_path(destination);
  const auto source_attributes = listed_attributes(from);
  if (!source_attributes)
    return std::unexpected(last_error());
  if (!follow_links && (*source_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Result{Outcome::SourceIsLink, {}};
  if (const auto existing = listed_attributes(to);
      existing && (*existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (*existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A folder link or junction in a file's place: only the link itself goes.
    system::win32::TreeRemovalCalls calls;
    if (!calls.remove_directory(to))
      return std::unexpected(last_error());
  }
  const std::wstring temp = system::extended_path(
      destination.parent_path() / (L"." + destination.filename().wstring() + L".copy." +
                                   std::to_wstring(::GetCurrentProcessId())));
  ::DeleteFileW(temp.c_str());
  if (!::CopyFileExW(from.c_str(), temp.c_str(), nullptr, nullptr, nullptr,
                     COPY_FILE_FAIL_IF_EXISTS)) {
    return std::unexpected(last_error());
  }
  const bool moved = system::win32::retry_while_shared([&] {
    return ::MoveFileExW(temp.c_str(), to.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (!moved) {
    const std::error_code error = last_error();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(error);
  }
  copy_times(from, to);
  auto made = to_dir.status(name);
  if (!made)
    return std::unexpected(made.error());
  return Result{Outcome::Copied, made->id};
}

}  // namespace velmora::installer
