// Windows layer. A handle is the open folder, held without delete sharing: while it is held,
// neither the folder nor any folder above it can be renamed or removed (Windows refuses to move a
// folder with open handles below it), so the text it was reached by keeps naming it, and every
// operation joins its one name to that text. Links and junctions are reparse points; whether an
// entry is one is read from its folder's listing, which reports the attribute also where opening
// the entry would show its target. Identities are the volume serial number and the file index.
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <utility>

#include "system/dir_handle.h"
#include "system/wide_text.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;

constexpr std::intptr_t kNoHandle = -1;

std::error_code from_win32(DWORD code) {
  // The portable conditions callers test for; the rest keep the system's own code and text.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

std::error_code last_error() {
  return from_win32(::GetLastError());
}

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE)
      ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

bool is_single_name(const fs::path& name) {
  // Wildcards would make a listing match other names; Windows allows none of them in a name.
  return !name.empty() && name != "." && name != ".." && !name.has_root_path() &&
         name.relative_path() == name.filename() &&
         name.native().find_first_of(L"*?<>\"") == fs::path::string_type::npos;
}

bool is_reparse_point(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

EntryType type_of(DWORD attributes) {
  if (is_reparse_point(attributes))
    return EntryType::Link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return EntryType::Directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
    return EntryType::Other;
  return EntryType::Regular;
}

// The attributes as the entry's folder lists them.
std::expected<DWORD, std::error_code> listed_attributes(const fs::path& path) {
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW(extended_path(path).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error());
  ::FindClose(find);
  return data.dwFileAttributes;
}

// Opens the entry itself: a link is opened as the link.
std::expected<UniqueHandle, std::error_code> open_itself(const fs::path& path, DWORD access,
                                                         DWORD sharing) {
  UniqueHandle handle(
      ::CreateFileW(extended_path(path).c_str(), access, sharing, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error());
  return handle;
}

std::expected<BY_HANDLE_FILE_INFORMATION, std::error_code> information(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info))
    return std::unexpected(last_error());
  return info;
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::expected<EntryStatus, std::error_code> status_at(const fs::path& path) {
  auto listed = listed_attributes(path);
  if (!listed)
    return std::unexpected(listed.error());
  auto opened = open_itself(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!opened)
    return std::unexpected(opened.error());
  auto info = information(opened->get());
  if (!info)
    return std::unexpected(info.error());
  return EntryStatus{id_of(*info),
                     type_of(*listed | (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))};
}

// What could have been made only by the system or an administrator.
bool is_administrative(PSID sid) {
  if (sid == nullptr)
    return false;
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    if (::IsWellKnownSid(sid, type))
      return true;
  }
  // TrustedInstaller, the owner of the system's own folders.
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text))
    return false;
  const std::unique_ptr<void, LocalFreeDeleter> owner(text);
  return std::wstring_view(text) ==
         L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

// What lets an account put another entry in a folder's place: create, delete or rename entries,
// or change who may.
constexpr ACCESS_MASK kChangesEntries = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                        WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// True when an administrator owns `path` and, with `check_entries`, only administrators may change
// its entries. Unreadable counts as no.
bool only_administrators_change(const fs::path& path, bool check_entries) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring text = extended_path(path);
  if (::GetNamedSecurityInfoW(text.data(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFreeDeleter> release(sd);
  if (!is_administrative(owner))
    return false;
  if (!check_entries)
    return true;
  if (dacl == nullptr)
    return false;  // no access list: everyone may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace))
      return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kChangesEntries) != 0 &&
        !is_administrative(const_cast<DWORD*>(&allowed->SidStart))) {
      return false;
    }
  }
  return true;
}

// Every folder on the way to `path` is a folder, or a link an administrator made in a folder
// only administrators may change.
std::expected<void, std::error_code> check_ancestors(const fs::path& path) {
  fs::path current;
  for (const fs::path& component : path) {
    const fs::path parent = current;
    current /= component;
    if (!current.has_relative_path())
      continue;  // the drive or share itself
    auto listed = listed_attributes(current);
    if (!listed)
      return std::unexpected(listed.error());
    if (is_reparse_point(*listed)) {
      if (!only_administrators_change(current, false) || !only_administrators_change(parent, true))
        return std::unexpected(make_error_code(DirHandleErrc::UntrustedLink));
    } else if ((*listed & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
  }
  return {};
}

// Holds the folder open so that it stays where its text leads. With `follow`, a link there
// (already judged) is followed; without, a link is refused.
std::expected<std::pair<UniqueHandle, FileId>, std::error_code> pin(const fs::path& path,
                                                                    bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle handle(
      ::CreateFileW(extended_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error());
  auto info = information(handle.get());
  if (!info)
    return std::unexpected(info.error());
  if (!follow && is_reparse_point(info->dwFileAttributes))
    return std::unexpected(make_error_code(DirHandleErrc::LinkNotFollowed));
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return std::pair{std::move(handle), id_of(*info)};
}

std::intptr_t release(UniqueHandle& handle) {
  return reinterpret_cast<std::intptr_t>(handle.release());
}

void close(std::intptr_t handle) {
  if (handle != kNoHandle)
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace

EntryHandle::EntryHandle(std::intptr_t handle, fs::path path)
    : handle_(handle), path_(std::move(path)) {}

EntryHandle::EntryHandle(EntryHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

EntryHandle& EntryHandle::operator=(EntryHandle&& other) noexcept {
  if (this != &other) {
    close(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

EntryHandle::~EntryHandle() {
  close(handle_);
}

std::expected<EntryStatus, std::error_code> EntryHandle::status() const {
  return status_at(path_);
}

// Windows has no POSIX owners or modes for these to set.
std::expected<void, std::error_code> EntryHandle::set_owner(std::optional<std::uint32_t>,
                                                            std::optional<std::uint32_t>) const {
  return {};
}

std::expected<void, std::error_code> EntryHandle::set_mode(std::uint32_t) const {
  return {};
}

std::string EntryHandle::os_path() const {
  return narrow_lossy(path_.native());
}

DirHandle::DirHandle(std::intptr_t handle, fs::path path, FileId id)
    : handle_(handle), path_(std::move(path)), id_(id) {}

DirHandle::DirHandle(DirHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      path_(std::move(other.path_)),
      id_(other.id_) {}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    close(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
    id_ = other.id_;
  }
  return *this;
}

DirHandle::~DirHandle() {
  close(handle_);
}

std::expected<DirHandle, std::error_code> DirHandle::open_trusted(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec)
    return std::unexpected(ec);
  if (auto trusted = check_ancestors(absolute); !trusted)
    return std::unexpected(trusted.error());
  auto pinned = pin(absolute, true);
  if (!pinned)
    return std::unexpected(pinned.error());
  // Judged again now that the folder is held: a link swapped in between the first look and the
  // open would otherwise have been followed unjudged.
  if (auto trusted = check_ancestors(absolute); !trusted)
    return std::unexpected(trusted.error());
  return DirHandle(release(pinned->first), path, pinned->second);
}

std::expected<DirHandle, std::error_code> DirHandle::open_dir(const fs::path& relative) const {
  fs::path current = path_;
  std::optional<DirHandle> held;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".")
      continue;
    if (part == ".." || part.has_root_path() || !is_single_name(part))
      return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
    current /= part;
    auto listed = listed_attributes(current);
    if (!listed)
      return std::unexpected(listed.error());
    if (is_reparse_point(*listed))
      return std::unexpected(make_error_code(DirHandleErrc::LinkNotFollowed));
    auto pinned = pin(current, false);
    if (!pinned)
      return std::unexpected(pinned.error());
    // The child holds every folder above it in place, so the one before can go.
    held = DirHandle(release(pinned->first), current, pinned->second);
  }
  if (!held) {
    auto pinned = pin(path_, false);
    if (!pinned)
      return std::unexpected(pinned.error());
    return DirHandle(release(pinned->first), path_, pinned->second);
  }
  return std::move(*held);
}

std::expected<FileId, std::error_code> DirHandle::identity_at(const fs::path& relative) const {
  auto st = status_at(relative.empty() ? path_ : path_ / relative);
  if (!st)
    return std::unexpected(st.error());
  return st->id;
}

std::expected<EntryStatus, std::error_code> DirHandle::status(const fs::path& name) const {
  if (!is_single_name(name))
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  return status_at(path_ / name);
}

std::expected<EntryHandle, std::error_code> DirHandle::open_entry(const fs::path& name) const {
  auto st = status(name);
  if (!st)
    return std::unexpected(st.error());
  return EntryHandle(kNoHandle, path_ / name);
}

std::expected<EntryHandle, std::error_code> DirHandle::open_link_target(const fs::path& name,
                                                                        FileId link) const {
  auto st = status(name);
  if (!st)
    return std::unexpected(st.error());
  if (st->type != EntryType::Link || st->id != link)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto target = final_path(path_ / name);
  if (!target)
    return std::unexpected(target.error());
  return EntryHandle(kNoHandle, fs::path(*target));
}

std::expected<EntryStatus, std::error_code> DirHandle::make_dir(const fs::path& name) const {
  if (!is_single_name(name))
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  if (!::CreateDirectoryW(extended_path(path_ / name).c_str(), nullptr))
    return std::unexpected(last_error());
  return status(name);
}

std::expected<EntryStatus, std::error_code> DirHandle::make_link(const fs::path& name,
                                                                 const fs::path& target) const {
  if (!is_single_name(name))
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  std::error_code ec;
  fs::create_symlink(target, path_ / name, ec);
  if (ec)
    return std::unexpected(ec);
  return status(name);
}

std::expected<void, std::error_code> DirHandle::remove_file(const fs::path& name) const {
  if (!is_single_name(name))
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  auto listed = listed_attributes(path_ / name);
  if (!listed)
    return std::unexpected(listed.error());
  const std::wstring path = extended_path(path_ / name);
  const bool folder = (*listed & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && !is_reparse_point(*listed))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // A folder link or junction goes as the folder entry it is, never through to its target.
  const bool removed =
      folder ? ::RemoveDirectoryW(path.c_str()) != 0 : ::DeleteFileW(path.c_str()) != 0;
  if (!removed)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> DirHandle::remove_dir(const fs::path& name) const {
  auto st = status(name);
  if (!st)
    return std::unexpected(st.error());
  if (st->type != EntryType::Directory)
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if (!::RemoveDirectoryW(extended_path(path_ / name).c_str()))
    return std::unexpected(last_error());
  return {};
}

// Windows runs a script by its extension; there are no execute bits to add.
std::expected<void, std::error_code> DirHandle::add_execute_bits(const fs::path&) const {
  return {};
}

std::string DirHandle::os_path(const fs::path& name) const {
  return narrow_lossy((path_ / name).native());
}

}  // namespace velmora::system
