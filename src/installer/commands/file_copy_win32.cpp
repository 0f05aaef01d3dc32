#include <windows.h>

#include "installer/commands/file_copy.h"

namespace velmora::installer {

// Nothing is kept between copies: Windows resolves whole paths.
struct FileCopier::Directories {};

FileCopier::FileCopier() : directories_(std::make_unique<Directories>()) {}

FileCopier::~FileCopier() = default;

std::expected<FileCopier::Result, std::error_code> FileCopier::copy(
    const std::filesystem::path& source, const system::DirHandle& to,
    const std::filesystem::path& name, bool follow_links) {
  const std::filesystem::path destination = to.path() / name;
  constexpr Result kCopied{Outcome::Copied, {}};
  std::error_code ec;
  if (!follow_links) {
    const std::filesystem::file_status own = std::filesystem::symlink_status(source, ec);
    if (ec) {
      return std::unexpected(ec);
    }
    if (std::filesystem::is_symlink(own)) {
      return Result{Outcome::SourceIsLink, {}};
    }
  }
  // A link at the destination is replaced, never written through.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(destination, ec))) {
    std::filesystem::remove(destination, ec);
    if (ec) {
      return std::unexpected(ec);
    }
  }
  std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) {
    return std::unexpected(ec);
  }
  HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    return kCopied;
  }
  FILETIME access{};
  FILETIME write{};
  const bool have_times = GetFileTime(in, nullptr, &access, &write) != 0;
  CloseHandle(in);
  if (!have_times) {
    return kCopied;
  }
  HANDLE out =
      CreateFileW(destination.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    SetFileTime(out, nullptr, &access, &write);
    CloseHandle(out);
  }
  return kCopied;
}

}  // namespace velmora::installer
