/*
 * Writes each line to an append-only file and to a bounded in-memory tail, and shifts the file
 * into numbered copies once it reaches the size limit. The size is checked before the append, so
 * after a successful rotation the line that triggered it opens the new file. Losing the file
 * part-way leaves the tail as the one destination, and callers see no error.
 */
#include "lifecycle_event/script_run_log.h"

#include <chrono>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lifecycle_event/output_text.h"
#include "system/local_time.h"
#include "system/secure_files.h"

namespace velmora::lifecycle_event {

ScriptRunLog::ScriptRunLog(std::optional<ScriptLogFile> file,
                           std::optional<std::filesystem::path> path, bool restrict_permissions)
    : file_(std::move(file)), path_(std::move(path)), restrict_permissions_(restrict_permissions) {}

std::expected<ScriptRunLog, std::error_code> ScriptRunLog::open_with_policy(
    const std::filesystem::path& path, bool restrict_permissions) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto created = system::create_dir(parent, restrict_permissions); !created) {
      return std::unexpected(created.error());
    }
  }
  auto file = ScriptLogFile::open_append(path);
  if (!file) {
    return std::unexpected(file.error());
  }
  return ScriptRunLog(std::move(*file), path, restrict_permissions);
}

std::expected<ScriptRunLog, std::error_code> ScriptRunLog::open(const std::filesystem::path& path) {
  return open_with_policy(path, false);
}

ScriptRunLog ScriptRunLog::in_memory() {
  return ScriptRunLog(std::nullopt, std::nullopt, false);
}

void ScriptRunLog::write_line(std::string_view prefix, std::string_view text) {
  const std::tm local = system::to_local_tm(std::chrono::system_clock::now());
  std::string line =
      fmt::format("{:%Y-%m-%d %H:%M:%S} {}{}\n", local, prefix, strip_terminal_escapes(text));
  if (file_) {
    if (auto size = file_->size(); size && *size >= kScriptLogRotateBytes) {
      rotate();
    }
  }
  // Tested again because rotate() may have dropped the file.
  if (file_) {
    // A failed write loses only the file copy; the tail below still has the line.
    (void)file_->append(line);
  }
  entries_.push(std::move(line));
}

void ScriptRunLog::rotate() {
  // path_ has a value whenever file_ does: open_with_policy sets both, in_memory neither, and
  // write_line calls this only while file_ is set.
  const std::filesystem::path& path = *path_;
  std::error_code ec;
  const std::filesystem::path oldest = rotated_path(path, kScriptLogRotatedFiles);
  if (std::filesystem::exists(oldest, ec)) {
    if (!std::filesystem::remove(oldest, ec) || ec) {
      return;
    }
  }
  // Goes from the highest number down so that each target name is already free: .6 becomes .7,
  // then .5 becomes .6, and last .1 becomes .2. Going up would overwrite copies not yet moved.
  for (int n = kScriptLogRotatedFiles - 1; n >= 1; --n) {
    const std::filesystem::path from = rotated_path(path, n);
    if (std::filesystem::exists(from, ec)) {
      std::filesystem::rename(from, rotated_path(path, n + 1), ec);
      if (ec) {
        return;
      }
    }
  }
  std::filesystem::rename(path, rotated_path(path, 1), ec);
  if (ec) {
    return;
  }
  // file_ still belongs to the file just renamed to .1, so it is replaced, or dropped if that
  // fails, before the next append.
  auto fresh = ScriptLogFile::open_append(path);
  if (fresh) {
    file_ = std::move(*fresh);
  } else {
    file_.reset();
  }
}

std::vector<std::string> ScriptRunLog::into_entries() && {
  file_.reset();
  return std::move(entries_).into_vec();
}

std::filesystem::path rotated_path(const std::filesystem::path& path, int n) {
  const std::filesystem::path name =
      path.has_filename() ? path.filename() : std::filesystem::path("scripts.log");
  return path.parent_path() / fmt::format("{}.{}", name.string(), n);
}

}  // namespace velmora::lifecycle_event
