#include "system/secure_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "system/progress.h"
#include "system/secure_files_platform.h"
#include "system/worker_pool.h"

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
      case SecureFileErrc::NotRegularFile:
        return "not a regular file, directory or symbolic link";
      case SecureFileErrc::ForeignOwner:
        return "owned by another account than the agent's or the administrators'";
      case SecureFileErrc::TooDeep:
        return "nested deeper than the copy allows";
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

// ".<name>.tmp.<pid>" beside `target`: private to this process, and renamed within one directory.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  return target.parent_path() /
         fmt::format(".{}.tmp.{}", target.filename().string(), platform::current_process_id());
}

// Removes a leftover temporary of an earlier run with our process identifier.
std::expected<void, std::error_code> remove_leftover(const std::filesystem::path& temp) {
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(ec);
  return {};
}

}  // namespace

std::expected<void, std::error_code> create_dir(const std::filesystem::path& dir, bool owner_only) {
  if (owner_only || platform::agent_folders_are_always_private())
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
  const std::filesystem::path temp = temp_path_for(target);
  if (auto removed = remove_leftover(temp); !removed)
    return removed;

  std::error_code ec;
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

namespace {

// Files handed to the workers at once: enough to keep them busy while the next ones are listed.
constexpr std::size_t kCopyBatch = 1024;

}  // namespace

std::expected<void, std::error_code> copy_dir_recursive(const std::filesystem::path& source,
                                                        const std::filesystem::path& target,
                                                        std::filesystem::path* failed_at,
                                                        std::size_t threads,
                                                        const TreeCopyRules& rules) {
  namespace fs = std::filesystem;
  const auto fail = [&](const fs::path& where,
                        std::error_code ec) -> std::expected<void, std::error_code> {
    if (failed_at != nullptr)
      *failed_at = where;
    return std::unexpected(ec);
  };
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec)
    return fail(target, ec);
  // This thread lists the tree, makes its directories and links, and hands the regular files to
  // the workers in batches; a directory is always made before its files are handed out. Every
  // failure is found in the order of the listing: a failure here first waits for the files
  // before it, and of those the first failed one wins.
  struct FileCopy {
    fs::path from;
    fs::path to;
    std::error_code error;
  };
  // The workers copy one list while this thread lists the tree into the other.
  std::array<std::vector<FileCopy>, 2> lists;
  std::size_t filling = 0;
  std::vector<FileCopy>* copying = nullptr;
  std::uint64_t entries_made = 0;
  const std::size_t workers = std::max<std::size_t>(threads, 1);
  std::vector<platform::CopyDirectories> directories(workers);
  const WorkerPool::Task copy_one = [&](std::size_t worker, std::size_t i) {
    FileCopy& file = (*copying)[i];
    auto copied = platform::copy_regular_file(file.from, file.to, directories[worker],
                                              rules.removed_mode_bits);
    if (!copied)
      file.error = copied.error();
    return copied.has_value();
  };
  // Declared after everything its tasks use, so that it ends first.
  WorkerPool pool(workers);
  const auto wait_for_copies = [&]() -> std::expected<void, std::error_code> {
    if (copying == nullptr)
      return {};
    const auto failed = pool.finish();
    std::vector<FileCopy>& list = *std::exchange(copying, nullptr);
    if (failed)
      return fail(list[*failed].from, list[*failed].error);
    // Told once a batch, from this thread, as an unpack tells the entries it wrote.
    entries_made += list.size();
    report_progress({ProgressUnit::Entries, entries_made, std::nullopt, {}});
    list.clear();
    return {};
  };
  const auto hand_out_files = [&]() -> std::expected<void, std::error_code> {
    if (auto earlier = wait_for_copies(); !earlier)
      return earlier;
    copying = &lists[filling];
    filling = 1 - filling;
    pool.start(copying->size(), copy_one);
    // On one thread nothing runs until `finish`: copy now, in the order of the listing.
    if (pool.size() == 1)
      return wait_for_copies();
    return {};
  };
  const auto copy_files = [&]() -> std::expected<void, std::error_code> {
    if (auto handed = hand_out_files(); !handed)
      return handed;
    return wait_for_copies();
  };
  const auto fail_after_files = [&](const fs::path& where, std::error_code error) {
    if (auto earlier = copy_files(); !earlier)
      return earlier;
    return fail(where, error);
  };
  // Each directory is listed completely and closed before its subdirectories are visited, so a
  // deep tree never holds more than one directory open.
  struct Pending {
    fs::path from;
    fs::path to;
    std::size_t depth;
  };
  std::vector<Pending> pending{{source, target, 0}};
  std::vector<fs::directory_entry> entries;
  while (!pending.empty()) {
    const Pending dir = std::move(pending.back());
    pending.pop_back();
    entries.clear();
    for (fs::directory_iterator it(dir.from, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(*it);
    if (ec)
      return fail_after_files(dir.from, ec);
    for (const fs::directory_entry& entry : entries) {
      if (rules.max_depth != 0 && dir.depth + 1 > rules.max_depth)
        return fail_after_files(entry.path(), make_error_code(SecureFileErrc::TooDeep));
      const fs::path destination = dir.to / entry.path().filename();
      if (platform::is_link(entry)) {
        if (auto copied = platform::copy_link(entry.path(), destination); !copied)
          return fail_after_files(entry.path(), copied.error());
        ++entries_made;
        continue;
      }
      // Not a link: the type the listing gave, without another look at the file where the file
      // system reports one. The regular-file copy checks what it opened again anyway.
      const bool is_directory = entry.is_directory(ec);
      const bool is_regular = !ec && !is_directory && entry.is_regular_file(ec);
      if (ec)
        return fail_after_files(entry.path(), ec);
      if (is_directory) {
        // Made with its final mode. A directory left by an earlier copy is reused; a link there
        // is never followed.
        const auto made = platform::make_directory(destination, rules.removed_mode_bits);
        if (!made)
          ec = made.error();
        else if (!*made && !fs::is_directory(fs::symlink_status(destination, ec)) && !ec)
          ec = std::make_error_code(std::errc::not_a_directory);
        if (ec)
          return fail_after_files(destination, ec);
        pending.push_back({entry.path(), destination, dir.depth + 1});
        ++entries_made;
      } else if (is_regular) {
        lists[filling].push_back({entry.path(), destination, {}});
        if (lists[filling].size() == kCopyBatch) {
          if (auto handed = hand_out_files(); !handed)
            return handed;
        }
      } else {
        return fail_after_files(entry.path(), make_error_code(SecureFileErrc::NotRegularFile));
      }
    }
  }
  return copy_files();
}

std::expected<void, std::error_code> copy_file_secure(const std::filesystem::path& source,
                                                      const std::filesystem::path& target) {
  if (!has_parent(target))
    return std::unexpected(make_error_code(SecureFileErrc::NoParentDirectory));
  const std::filesystem::path temp = temp_path_for(target);
  if (auto removed = remove_leftover(temp); !removed)
    return removed;
  auto file = create_file_with_dacl(temp);
  if (!file)
    return std::unexpected(file.error());
  auto copied = platform::copy_contents(source, *file);
  if (copied)
    copied = file->close();
  if (copied)
    copied = platform::replace_durably(temp, target);
  if (!copied) {
    (void)file->close();
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return copied;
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
