// Windows layer: plain paths. A handle keeps the text it was reached by and every operation joins
// its name to it; links below a handle are refused by their status, as on Linux. File identities
// are not compared here (every `FileId` is zero).
#include <utility>

#include "system/dir_handle.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;

bool is_single_name(const fs::path& name) {
  return !name.empty() && name != "." && name != ".." && !name.has_root_path() &&
         name.relative_path() == name.filename();
}

std::expected<EntryStatus, std::error_code> status_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  if (!fs::exists(st)) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  EntryType type = EntryType::Other;
  if (fs::is_symlink(st)) {
    type = EntryType::Link;
  } else if (fs::is_directory(st)) {
    type = EntryType::Directory;
  } else if (fs::is_regular_file(st)) {
    type = EntryType::Regular;
  }
  return EntryStatus{FileId{}, type};
}

}  // namespace

EntryHandle::EntryHandle(std::intptr_t handle, fs::path path)
    : handle_(handle), path_(std::move(path)) {}

EntryHandle::EntryHandle(EntryHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

EntryHandle& EntryHandle::operator=(EntryHandle&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  path_ = std::move(other.path_);
  return *this;
}

EntryHandle::~EntryHandle() = default;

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
  return path_.string();
}

DirHandle::DirHandle(std::intptr_t handle, fs::path path, FileId id)
    : handle_(handle), path_(std::move(path)), id_(id) {}

DirHandle::DirHandle(DirHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)), id_(other.id_) {}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  path_ = std::move(other.path_);
  id_ = other.id_;
  return *this;
}

DirHandle::~DirHandle() = default;

std::expected<DirHandle, std::error_code> DirHandle::open_trusted(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return DirHandle(-1, path, FileId{});
}

std::expected<DirHandle, std::error_code> DirHandle::open_dir(const fs::path& relative) const {
  fs::path current = path_;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == ".." || part.has_root_path()) {
      return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
    }
    current /= part;
    auto st = status_at(current);
    if (!st) {
      return std::unexpected(st.error());
    }
    if (st->type == EntryType::Link) {
      return std::unexpected(make_error_code(DirHandleErrc::LinkNotFollowed));
    }
    if (st->type != EntryType::Directory) {
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
  }
  return DirHandle(-1, std::move(current), FileId{});
}

std::expected<EntryStatus, std::error_code> DirHandle::status(const fs::path& name) const {
  if (!is_single_name(name)) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  return status_at(path_ / name);
}

std::expected<EntryHandle, std::error_code> DirHandle::open_entry(const fs::path& name) const {
  auto st = status(name);
  if (!st) {
    return std::unexpected(st.error());
  }
  return EntryHandle(-1, path_ / name);
}

std::expected<EntryHandle, std::error_code> DirHandle::open_link_target(const fs::path& name,
                                                                        FileId) const {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path_ / name, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return EntryHandle(-1, target.is_absolute() ? target : path_ / target);
}

std::expected<EntryStatus, std::error_code> DirHandle::make_dir(const fs::path& name) const {
  if (!is_single_name(name)) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  std::error_code ec;
  if (!fs::create_directory(path_ / name, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::file_exists));
  }
  return status(name);
}

std::expected<EntryStatus, std::error_code> DirHandle::make_link(const fs::path& name,
                                                                 const fs::path& target) const {
  if (!is_single_name(name)) {
    return std::unexpected(make_error_code(DirHandleErrc::OutsideDirectory));
  }
  std::error_code ec;
  fs::create_symlink(target, path_ / name, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return status(name);
}

std::expected<void, std::error_code> DirHandle::remove_file(const fs::path& name) const {
  auto st = status(name);
  if (!st) {
    return std::unexpected(st.error());
  }
  if (st->type == EntryType::Directory) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  std::error_code ec;
  fs::remove(path_ / name, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> DirHandle::remove_dir(const fs::path& name) const {
  auto st = status(name);
  if (!st) {
    return std::unexpected(st.error());
  }
  if (st->type != EntryType::Directory) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  std::error_code ec;
  fs::remove(path_ / name, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return {};
}

// Windows runs a script by its extension; there are no execute bits to add.
std::expected<void, std::error_code> DirHandle::add_execute_bits(const fs::path&) const {
  return {};
}

std::string DirHandle::os_path(const fs::path& name) const {
  return (path_ / name).string();
}

}  // namespace velmora::system
