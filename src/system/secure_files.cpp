#include "system/secure_files.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "system/secure_files_platform.h"

namespace velmora::system {
namespace {

class SecureFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "secure_files"; }
  std::string message(int value) const override {
    switch (static_cast<SecureFileErrc>(value)) {
      case SecureFileErrc::NoParentDirectory:
        return "path has no parent directory";
      case SecureFileErrc::NoFileName:
        return "path has no file name";
    }
    return "invalid input";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// True when the path names something beyond its root (a drive root or "/" has no parent to write
// a temporary file into).
bool has_parent(const std::filesystem::path& target) {
  return target.has_relative_path();
}

}  // namespace

std::expected<void, std::error_code> create_dir(const std::filesystem::path& dir, bool owner_only) {
  if (owner_only)
    return create_dir_secure(dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(ec);
  return {};
}

const std::error_category& secure_file_category() {
  static SecureFileCategory category;
  return category;
}

std::error_code make_error_code(SecureFileErrc e) {
  return {static_cast<int>(e), secure_file_category()};
}

std::expected<SecureFile, std::error_code> create_file_secure(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(ec);
  return create_file_with_dacl(path);
}

std::expected<void, std::error_code> SecureFile::write_all(std::string_view text) {
  return write_all(as_bytes(text));
}

std::expected<void, std::error_code> write_file_secure(const std::filesystem::path& target,
                                                       std::span<const std::byte> bytes) {
  if (!has_parent(target))
    return std::unexpected(make_error_code(SecureFileErrc::NoParentDirectory));
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(make_error_code(SecureFileErrc::NoFileName));
  }
  const std::filesystem::path temp =
      target.parent_path() /
      fmt::format(".{}.tmp.{}", name.string(), platform::current_process_id());

  // A crash of an earlier run with our process identifier may have left the temporary behind.
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(ec);

  auto file = create_file_with_dacl(temp);
  if (!file)
    return std::unexpected(file.error());
  auto written = file->write_all(bytes);
  if (written)
    written = file->sync();
  if (!written) {
    (void)file->close();
    std::filesystem::remove(temp, ec);
    return written;
  }
  if (auto closed = file->close(); !closed) {
    std::filesystem::remove(temp, ec);
    return closed;
  }
  // Rename last: a crash before it leaves the old file intact.
  if (auto renamed = platform::replace_durably(temp, target); !renamed) {
    std::filesystem::remove(temp, ec);
    return renamed;
  }
  return {};
}

std::expected<void, std::error_code> write_file_secure(const std::filesystem::path& target,
                                                       std::string_view text) {
  return write_file_secure(target, as_bytes(text));
}

std::expected<void, std::error_code> retry_on_access_denied(
    const std::function<std::expected<void, std::error_code>()>& attempt, Clock& clock) {
  using std::chrono::seconds;
  for (const seconds pause : {seconds(1), seconds(2)}) {
    auto result = attempt();
    if (result || !is_access_denied(result.error()))
      return result;
    clock.sleep_for(pause);
  }
  return attempt();
}

std::expected<void, std::error_code> write_with_retry(const std::filesystem::path& target,
                                                      std::span<const std::byte> bytes,
                                                      Clock& clock) {
  return retry_on_access_denied([&] { return write_file_secure(target, bytes); }, clock);
}

std::expected<void, std::error_code> write_with_retry(const std::filesystem::path& target,
                                                      std::string_view text, Clock& clock) {
  return write_with_retry(target, as_bytes(text), clock);
}

std::expected<void, std::error_code> WindowsFileOperations::write_with_retry(
    const std::filesystem::path& target, std::span<const std::byte> bytes) {
  return system::write_with_retry(target, bytes, clock_);
}

std::expected<void, std::error_code> copy_dir_recursive(const std::filesystem::path& source,
                                                        const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec)
    return std::unexpected(ec);
  fs::directory_iterator it(source, ec);
  if (ec)
    return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path destination = target / entry.path().filename();
    if (!platform::is_link(entry) && entry.is_directory(ec)) {
      if (auto copied = copy_dir_recursive(entry.path(), destination); !copied)
        return copied;
      continue;
    }
    if (ec)
      return std::unexpected(ec);
    fs::copy_file(entry.path(), destination, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return std::unexpected(ec);
  }
  if (ec)
    return std::unexpected(ec);
  return {};
}

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty())
    return false;
  if (path.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos)
    return false;
  if (path.front() == '/')
    return false;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element == "..")
      return false;
    // "C:x" is drive-relative on Windows: it would leave the directory it is joined to.
    if (first && element.size() >= 2 && element[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(element[0])) != 0) {
      return false;
    }
    first = false;
    start = end + 1;
  }
  return true;
}

}  // namespace velmora::system
