// Win32 layer: the agent security descriptor (SYSTEM and Administrators only, protected) on
// every directory and file the agent creates, replace-by-rename with write-through.
#include <windows.h>
// windows.h first: these need its types.
#include <io.h>
#include <sddl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>

#include "system/remove_tree_win32.h"
#include "system/secure_files.h"
#include "system/secure_files_platform.h"
#include "system/wide_text.h"

namespace velmora::system {
namespace {

// `P` protects the list from entries inherited from the parent folder, so these two full-access
// grants are the whole list. Both functions below that create agent files get it through
// `agent_security_descriptor`.
constexpr wchar_t kAgentSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Must run directly after the failed call, since a later Win32 call may overwrite the thread's
// error value. The system category lets `is_access_denied` compare the raw Win32 code.
std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE handle_of(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// The SDDL conversion allocates its result with `LocalAlloc`, so it has to be released with
// `LocalFree`, not `delete`.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// Converted from text each time: the descriptor is small and this keeps no global state.
std::expected<SecurityDescriptor, std::error_code> agent_security_descriptor() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAgentSddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return std::unexpected(last_error());
  }
  return SecurityDescriptor(sd);
}

}  // namespace

// Codes from `last_error` are matched by raw value, so a sharing violation does not count as
// denied. Codes of other categories go by equivalence, which accepts the `errc::permission_denied`
// that `read_regular_file` returns when its open fails.
bool is_access_denied(std::error_code ec) {
  if (ec.category() == std::system_category())
    return ec.value() == ERROR_ACCESS_DENIED;
  return ec == std::errc::permission_denied;
}

SecureFile::SecureFile(SecureFile&& other) noexcept : handle_(other.handle_) {
  // Leaves one owner: the moved-from object's destructor finds `kInvalid` and closes nothing.
  other.handle_ = kInvalid;
}

SecureFile& SecureFile::operator=(SecureFile&& other) noexcept {
  // Without this test a self-move would close the handle and lose it.
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

// A close error is dropped here; a caller that needs it calls `close` first, after which this does
// nothing.
SecureFile::~SecureFile() {
  (void)close();
}

std::expected<void, std::error_code> SecureFile::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // `WriteFile` takes a 32-bit count, so large spans go in pieces of at most 1 GiB: 2.5 GiB is
    // offered as 1, 1 and 0.5 GiB.
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle_of(handle_), bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(last_error());
    }
    // Advances by what was written, not by what was offered, so a short write continues at the
    // right byte.
    bytes = bytes.subspan(written);
  }
  return {};
}

std::expected<void, std::error_code> SecureFile::sync() {
  if (!::FlushFileBuffers(handle_of(handle_)))
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> SecureFile::close() {
  if (handle_ == kInvalid)
    return {};
  const HANDLE h = handle_of(handle_);
  // Cleared before the call, so even a failed close is not tried again on a handle value the
  // system may have reused.
  handle_ = kInvalid;
  if (!::CloseHandle(h))
    return std::unexpected(last_error());
  return {};
}

// The descriptor is applied as part of the creation. `CREATE_NEW` fails if the name exists, so a
// file with another access list is never taken over. Share mode 0 keeps others from opening the
// file while the handle is open, and also blocks renaming it, so close it before
// `replace_durably`.
std::expected<SecureFile, std::error_code> create_file_with_dacl(
    const std::filesystem::path& path) {
  auto sd = agent_security_descriptor();
  if (!sd)
    return std::unexpected(sd.error());
  // Holds only a raw pointer to the descriptor, so `sd` must live until `CreateFileW` returns.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd->get(), FALSE};
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error());
  return SecureFile::adopt(reinterpret_cast<std::intptr_t>(h));
}

std::expected<std::FILE*, std::error_code> open_append_stream(const std::filesystem::path& path,
                                                              bool agent_only) {
  // Declared outside the branch so that it outlives `CreateFileW`. Left empty, it passes a null
  // descriptor, and a new file then gets the default access, inherited from its folder.
  SecurityDescriptor sd;
  if (agent_only) {
    auto agent = agent_security_descriptor();
    if (!agent)
      return std::unexpected(agent.error());
    sd = std::move(*agent);
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  // FILE_SHARE_DELETE: the C runtime's own open leaves it out, and then no one can rotate the
  // file while it is open.
  const HANDLE h =
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error());
  // No flags: binary, as neither text mode is asked for; appending is the handle's own access.
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), 0);
  // Ownership moves from handle to descriptor to stream, and each failure closes only the current
  // owner. Here that is still the handle; once `_open_osfhandle` succeeds, `_close` closes the
  // handle too.
  if (fd < 0) {
    ::CloseHandle(h);
    return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  }
  std::FILE* file = ::_fdopen(fd, "ab");
  if (file == nullptr) {
    // Saved before `_close`, which may change `errno`.
    const std::error_code ec(errno, std::generic_category());
    ::_close(fd);
    return std::unexpected(ec);
  }
  return file;
}

// Windows has no execute mode bit to add, so there is nothing to do.
void ensure_executable(const std::filesystem::path&, const std::filesystem::path&) {}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t limit) {
  std::error_code ec;
  // Does not follow links, so a link at `path` is refused even when it points to a regular file.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec)
    return std::unexpected(ec);
  if (!std::filesystem::is_regular_file(status))
    return std::unexpected(make_error_code(SecureFileErrc::NotRegularFile));
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  std::string content;
  std::array<char, 8192> buffer{};
  // The last, short read sets the fail state but still delivers bytes, hence the `gcount` test.
  // With 10,000 bytes the reads give 8192, then 1808, then 0, which ends the loop.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    // Checked before appending, so `content` never exceeds `limit`; a file of exactly `limit`
    // bytes passes.
    if (content.size() + static_cast<std::size_t>(in.gcount()) > limit)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    content.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // A normal end of file sets only the eof and fail bits; the bad bit marks a real read error.
  if (in.bad())
    return std::unexpected(std::make_error_code(std::errc::io_error));
  return content;
}

namespace platform {

unsigned long current_process_id() {
  return ::GetCurrentProcessId();
}

// Write-through makes the call wait until the move is on the disk. Copying is not allowed by the
// flags, so `from` and `to` must be on the same volume.
std::expected<void, std::error_code> replace_durably(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  // A scanner or indexer that opened the target a moment ago holds it briefly.
  if (!win32::retry_while_shared([&] {
        return ::MoveFileExW(from.c_str(), to.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    return std::unexpected(last_error());
  }
  return {};
}

bool is_link(const std::filesystem::directory_entry& entry) {
  WIN32_FIND_DATAW data{};
  const HANDLE h = ::FindFirstFileW(extended_path(entry.path()).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  ::FindClose(h);
  // Every reparse point, whatever its tag: a copy never enters one (Wine reports tag 0 for links).
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::expected<void, std::error_code> copy_link(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  std::error_code ec;
  // Removes a link itself, not its target. A missing `to` is no error, and any real failure skips
  // the copy.
  std::filesystem::remove(to, ec);
  if (!ec)
    std::filesystem::copy_symlink(from, to, ec);
  if (ec)
    return std::unexpected(ec);
  return {};
}

// Access here comes from the folder's list, not from mode bits.
std::expected<bool, std::error_code> make_directory(const std::filesystem::path& path,
                                                    std::uint32_t) {
  std::error_code ec;
  // False without an error means the directory was already there, which is passed on as the
  // answer.
  const bool made = std::filesystem::create_directory(path, ec);
  if (ec)
    return std::unexpected(ec);
  return made;
}

// The copy below goes by path; there is nothing to keep between files.
struct CopyDirectories::State {};

// These members are defined here, where `State` is complete, because `unique_ptr` needs the full
// type to delete it. A moved-from object has no state, so `state()` must not be called on it.
CopyDirectories::CopyDirectories() : state_(std::make_unique<State>()) {}
CopyDirectories::~CopyDirectories() = default;
CopyDirectories::CopyDirectories(CopyDirectories&&) noexcept = default;
CopyDirectories& CopyDirectories::operator=(CopyDirectories&&) noexcept = default;

std::expected<void, std::error_code> copy_regular_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       CopyDirectories&, std::uint32_t) {
  std::error_code ec;
  // `copy_file` without options fails on an existing target, so the old name goes first; this also
  // keeps a link at `to` from being written through.
  std::filesystem::remove(to, ec);
  if (!ec)
    std::filesystem::copy_file(from, to, ec);
  if (ec)
    return std::unexpected(ec);
  return {};
}

// Writes at the handle's current position, so successive calls join files end to end. After a
// failure, the chunks already written stay in `to`.
std::expected<void, std::error_code> copy_contents(const std::filesystem::path& from,
                                                   SecureFile& to) {
  std::error_code ec;
  // A failed status query also yields a type that is not regular, so both cases land here and `ec`
  // tells them apart.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(from, ec)))
    return std::unexpected(ec ? ec : make_error_code(SecureFileErrc::NotRegularFile));
  std::ifstream in(from, std::ios::binary);
  if (!in)
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  std::array<char, 1 << 16> buffer{};
  // Same loop as in `read_regular_file`, with 64 KiB chunks: 100,000 bytes are written as 65,536
  // and 34,464.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    const auto chunk =
        std::as_bytes(std::span<const char>(buffer.data(), static_cast<std::size_t>(in.gcount())));
    if (auto written = to.write_all(chunk); !written)
      return written;
  }
  if (in.bad())
    return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace platform
}  // namespace velmora::system
