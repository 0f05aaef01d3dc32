#include "installer/commands/command.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/paths.h"
#include "logging/log.h"
#include "system/path_text.h"
#include "system/progress.h"

namespace velmora::installer {

namespace fs = std::filesystem;

namespace {

// The first batch is small so that the first files appear soon; later ones grow so that syncs
// stay few (a 20,000-file tree takes nine). The next batch's lines are synced while a batch
// copies, and while the disk is busy writing back earlier copies a sync can take half a second:
// the largest batch copies for longer than that, so the sync does not hold the copies up.
constexpr std::size_t kFirstBatch = 64;
constexpr std::size_t kLargestBatch = 16384;

constexpr fs::path::value_type kSeparators[] = {'/', fs::path::preferred_separator, 0};

// The text of `path` before its last separator: equal for two paths of one directory.
std::basic_string_view<fs::path::value_type> parent_text(const PathText& path) {
  const std::size_t last = path.find_last_of(kSeparators);
  return last == path.npos ? std::basic_string_view<fs::path::value_type>()
                           : std::basic_string_view<fs::path::value_type>(path).substr(0, last);
}

// The directory of a copy's destination, as the tree reaches it.
fs::path parent_path(const PathText& path) {
  return fs::path(path).parent_path();
}

// The destination's own name, as its directory's handle creates it.
fs::path file_name(const PathText& path) {
  const std::size_t last = path.find_last_of(kSeparators);
  return last == path.npos ? fs::path(path) : fs::path(path.substr(last + 1));
}

bool is_copy(const Command& command) {
  return std::holds_alternative<CopyCommand>(command);
}

// A clean-up line's text: on Linux the path's own bytes, with no copy made; on Windows its UTF-8.
template <typename Native>
decltype(auto) utf8_line(const Native& native) {
  if constexpr (std::is_same_v<Native, std::string>) {
    return (native);
  } else {
    return system::utf8_text(native);
  }
}

// The path a command creates, which its clean-up line names; none for a removal.
const PathText* created_path(const Command& command) {
  if (const auto* copy = std::get_if<CopyCommand>(&command)) {
    return &copy->destination;
  }
  if (const auto* mkdir = std::get_if<MakeDirectoryCommand>(&command)) {
    return &mkdir->directory.native();
  }
  return nullptr;
}

}  // namespace

std::expected<std::uint64_t, InstallerError> CleanupWriter::record(const PathText& path) {
  const std::size_t before = recorded_.size();
  recorded_ += utf8_line(path);
  recorded_ += '\n';
  const std::uint64_t offset = size_;
  size_ += recorded_.size() - before;
  return offset;
}

std::expected<void, InstallerError> CleanupWriter::write_recorded() {
  if (recorded_.empty()) {
    return {};
  }
  if (auto written = file_.write_all(recorded_); !written) {
    return std::unexpected(InstallerError::io_failure(written.error(), path_.string()));
  }
  recorded_.clear();
  return {};
}

std::expected<void, InstallerError> CleanupWriter::sync() {
  if (auto written = write_recorded(); !written) {
    return written;
  }
  return sync_written();
}

std::expected<void, InstallerError> CleanupWriter::retract(std::uint64_t offset,
                                                           const fs::path& path) {
  if (auto written = write_recorded(); !written) {
    return written;
  }
  return overwrite(offset, path);
}

std::expected<void, InstallerError> CopyCommand::execute(DestinationTree& tree,
                                                         FileCopier& copier) const {
  auto directory = tree.directory(parent_path(destination));
  if (!directory) {
    return std::unexpected(directory.error());
  }
  auto made = copy_into(**directory, copier);
  if (!made) {
    return std::unexpected(made.error());
  }
  tree.copied(destination, *made);
  return {};
}

std::expected<system::FileId, InstallerError> CopyCommand::copy_into(
    const system::DirHandle& directory, FileCopier& copier) const {
  const fs::path name = file_name(destination);
  auto copied = copier.copy(source, directory, name, false);
  if (copied && copied->outcome == FileCopier::Outcome::SourceIsLink) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(source, ec);
    if (ec) {
      return std::unexpected(InstallerError::io_failure(ec, path_string(source)));
    }
    if (auto made = directory.make_link(name, target)) {
      return made->id;
    }
    // The link could not be made (an existing file, or no right to make links): install what it
    // points to instead.
    copied = copier.copy(source, directory, name, true);
  }
  if (!copied) {
    return std::unexpected(InstallerError::io_failure(
        copied.error(), path_string(source) + " -> " + path_string(destination)));
  }
  return copied->id;
}

std::expected<MakeDirectoryCommand::Outcome, InstallerError> MakeDirectoryCommand::execute(
    DestinationTree& tree) const {
  auto parent = tree.directory(directory.parent_path());
  if (!parent) {
    return std::unexpected(parent.error());
  }
  const fs::path name = directory.filename();
  auto made = (*parent)->make_dir(name);
  if (made) {
    tree.created(directory, made->id);
    return Outcome::Created;
  }
  std::error_code ec = made.error();
  if (ec == std::errc::file_exists) {
    auto there = (*parent)->status(name);
    if (there && there->type == system::EntryType::Directory) {
      if (auto same = tree.check(directory, there->id); !same) {
        return std::unexpected(same.error());
      }
      return Outcome::FoundMadeMeanwhile;
    }
  }
  return std::unexpected(InstallerError::io_failure(ec, directory.string()));
}

std::expected<void, InstallerError> RemoveCommand::execute(CleanupTree& tree) const {
  const fs::path path = file.has_filename() ? file : file.parent_path();
  const fs::path parent_path = path.parent_path();
  auto parent = tree.directory(parent_path);
  if (!parent) {
    if (parent.error() == system::DirHandleErrc::UntrustedLink) {
      logging::warn("Skipping cleanup entry reached through a link another user could have placed",
                    {{"line", file}});
    }
    // Otherwise the directory is gone, or never was: so is what the line names.
    return {};
  }
  if (auto same = tree.check(parent_path, (*parent)->id()); !same) {
    return std::unexpected(same.error());
  }
  const fs::path name = path.filename();
  auto status = (*parent)->status(name);
  if (!status) {
    return {};
  }
  if (auto same = tree.check(path, status->id); !same) {
    return std::unexpected(same.error());
  }
  if (status->type == system::EntryType::Directory) {
    auto removed = (*parent)->remove_dir(name);
    if (!removed && removed.error() != std::errc::directory_not_empty &&
        removed.error() != std::errc::file_exists) {
      return std::unexpected(InstallerError::io_failure(removed.error(), file.string()));
    }
    return {};
  }
  if (auto removed = (*parent)->remove_file(name); !removed) {
    return std::unexpected(InstallerError::io_failure(removed.error(), file.string()));
  }
  return {};
}

CopyWorkers::CopyWorkers(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    copiers_.push_back(std::make_unique<FileCopier>());
  }
}

namespace {

// A directory made meanwhile by someone else gets its line taken back, so no clean-up removes it.
std::expected<void, InstallerError> make_directory(const MakeDirectoryCommand& mkdir,
                                                   std::uint64_t offset, CleanupWriter& cleanup,
                                                   DestinationTree& tree, bool& retracted) {
  auto made = mkdir.execute(tree);
  if (!made) {
    return std::unexpected(made.error());
  }
  if (*made == MakeDirectoryCommand::Outcome::FoundMadeMeanwhile) {
    retracted = true;
    return cleanup.retract(offset, mkdir.directory);
  }
  return {};
}

// One batch whose lines are on the disk, in order on this thread.
std::expected<void, InstallerError> run_in_order(std::span<const Command> batch,
                                                 std::span<const std::uint64_t> offsets,
                                                 CleanupWriter& cleanup, DestinationTree& tree,
                                                 CopyWorkers& workers,
                                                 std::optional<CleanupTree>& removals,
                                                 bool& retracted) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Command& command = batch[i];
    std::expected<void, InstallerError> ok;
    if (const auto* copy = std::get_if<CopyCommand>(&command)) {
      workers.before_copy(*copy);
      ok = copy->execute(tree, workers.copier(0));
    } else if (const auto* mkdir = std::get_if<MakeDirectoryCommand>(&command)) {
      ok = make_directory(*mkdir, offsets[i], cleanup, tree, retracted);
    } else {
      ok = std::get<RemoveCommand>(command).execute(removals ? *removals : removals.emplace());
    }
    if (!ok) {
      return ok;
    }
  }
  return {};
}

// One batch of directories and copies whose lines are on the disk: the directories first, in
// order on this thread, so that every copy finds its directory made; then the copies listed
// before the first directory that failed, on the workers, each through the handle of its
// directory as this thread reached it. Workers never look a path up themselves. `start` returns
// while the other workers copy, so that this thread can record the next batch's lines meanwhile;
// `finish` joins in and answers the batch's outcome.
class WorkerBatch {
 public:
  WorkerBatch(CopyWorkers& workers, DestinationTree& tree) : workers_(workers), tree_(tree) {}

  void start(std::span<const Command> batch, std::span<const std::uint64_t> offsets,
             CleanupWriter& cleanup, bool& retracted) {
    failure_.reset();
    copies_.clear();
    std::size_t end = batch.size();
    for (std::size_t i = 0; i < end; ++i) {
      const auto* mkdir = std::get_if<MakeDirectoryCommand>(&batch[i]);
      if (mkdir == nullptr) {
        continue;
      }
      if (auto ok = make_directory(*mkdir, offsets[i], cleanup, tree_, retracted); !ok) {
        fail_at(i, ok.error());
        end = i;
      }
    }
    // Every directory of the batch is reached before any of its copies starts, so a copy that
    // shares its directory with the one before it shares the handle too: looking again a moment
    // later would tell nothing new.
    std::basic_string_view<fs::path::value_type> previous;
    for (std::size_t i = 0; i < end; ++i) {
      const auto* copy = std::get_if<CopyCommand>(&batch[i]);
      if (copy == nullptr) {
        continue;
      }
      const auto parent = parent_text(copy->destination);
      if (!copies_.empty() && parent == previous) {
        copies_.push_back({i, copy, copies_.back().directory});
        continue;
      }
      auto directory = tree_.shared_directory(parent_path(copy->destination));
      if (!directory) {
        fail_at(i, directory.error());
        break;
      }
      copies_.push_back({i, copy, std::move(*directory)});
      previous = parent;
    }
    made_.clear();
    made_.resize(copies_.size());
    workers_.pool().start(copies_.size(), copy_one_);
  }

  std::expected<void, InstallerError> finish() {
    const auto failed = workers_.pool().finish();
    // Every copy before the failed one ran; the ones after it that ran too are named by their
    // lines, and the install stops here anyway.
    const std::size_t ran = failed ? *failed : copies_.size();
    for (std::size_t n = 0; n < ran; ++n) {
      tree_.copied(copies_[n].command->destination, *made_[n]);
    }
    if (failed) {
      fail_at(copies_[*failed].index, made_[*failed].error());
    }
    if (failure_) {
      return std::unexpected(std::move(failure_->second));
    }
    return {};
  }

 private:
  struct Copy {
    std::size_t index;
    const CopyCommand* command;
    std::shared_ptr<const system::DirHandle> directory;
  };

  // What a run in order would have stopped at: the failure lowest in the list.
  void fail_at(std::size_t index, InstallerError error) {
    if (!failure_ || index < failure_->first) {
      failure_.emplace(index, std::move(error));
    }
  }

  CopyWorkers& workers_;
  DestinationTree& tree_;
  std::vector<Copy> copies_;
  std::vector<std::expected<system::FileId, InstallerError>> made_;
  std::optional<std::pair<std::size_t, InstallerError>> failure_;
  const system::WorkerPool::Task copy_one_ = [this](std::size_t worker, std::size_t n) {
    const Copy& copy = copies_[n];
    workers_.before_copy(*copy.command);
    made_[n] = copy.command->copy_into(*copy.directory, workers_.copier(worker));
    return made_[n].has_value();
  };
};

// What recording a batch's lines found in it.
struct BatchKind {
  bool removes = false;  // a removal's place in the order matters to what comes after it
  std::uint64_t copies = 0;
};

// Records the lines of `batch` (their offsets into `offsets`) and puts them on the disk.
std::expected<BatchKind, InstallerError> record_batch(std::span<const Command> batch,
                                                      CleanupWriter& cleanup,
                                                      std::vector<std::uint64_t>& offsets) {
  offsets.clear();
  BatchKind kind;
  for (const Command& command : batch) {
    const PathText* path = created_path(command);
    kind.removes = kind.removes || path == nullptr;
    kind.copies += is_copy(command) ? 1U : 0U;
    auto offset = path != nullptr ? cleanup.record(*path) : std::uint64_t{0};
    if (!offset) {
      return std::unexpected(offset.error());
    }
    offsets.push_back(*offset);
  }
  if (auto synced = cleanup.sync(); !synced) {
    return std::unexpected(synced.error());
  }
  return kind;
}

// Plain printable ASCII is written as it is, which is what the library writes for it; any other
// text is escaped by the library exactly as its dump of a whole document would.
void append_json_text(std::string_view text, std::string& out) {
  if (std::ranges::all_of(text,
                          [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += nlohmann::json(text).dump();
  }
}

}  // namespace

std::expected<void, InstallerError> execute_all(std::span<const Command> commands,
                                                CleanupWriter& cleanup, DestinationTree& tree,
                                                CopyWorkers& workers) {
  std::optional<CleanupTree> removals;
  WorkerBatch on_workers(workers, tree);
  std::size_t batch = kFirstBatch;
  const auto copies = static_cast<std::uint64_t>(std::ranges::count_if(commands, is_copy));
  std::uint64_t copied = 0;
  const auto next_batch = [&commands, &batch](std::size_t start) {
    return commands.subspan(start, std::min(batch, commands.size() - start));
  };
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> next_offsets;
  auto kind = record_batch(next_batch(0), cleanup, offsets);
  if (!kind) {
    return std::unexpected(kind.error());
  }
  for (std::size_t start = 0; start < commands.size();) {
    const std::span<const Command> current = next_batch(start);
    start += current.size();
    batch = std::min(batch * 2, kLargestBatch);
    const std::span<const Command> following = next_batch(start);
    bool retracted = false;
    std::expected<BatchKind, InstallerError> following_kind;
    std::expected<void, InstallerError> ran;
    if (workers.size() > 1 && !kind->removes) {
      // The next batch's lines are recorded and synced while this batch copies: the sync waits
      // for the disk, the copies do not.
      on_workers.start(current, offsets, cleanup, retracted);
      if (!following.empty()) {
        following_kind = record_batch(following, cleanup, next_offsets);
      }
      ran = on_workers.finish();
    } else {
      ran = run_in_order(current, offsets, cleanup, tree, workers, removals, retracted);
      if (ran && !following.empty()) {
        following_kind = record_batch(following, cleanup, next_offsets);
      }
    }
    // A failure of this batch comes first in the order; the next batch's lines only then.
    if (!ran) {
      return ran;
    }
    if (!following_kind) {
      return std::unexpected(following_kind.error());
    }
    // Told by batch, from this thread, whichever threads copied.
    if (kind->copies > 0) {
      copied += kind->copies;
      system::report_progress({system::ProgressUnit::Files, copied, copies, {}});
    }
    if (retracted) {
      if (auto synced = cleanup.sync(); !synced) {
        return synced;
      }
    }
    offsets.swap(next_offsets);
    kind = following_kind;
  }
  return {};
}

void append_json(const Command& command, std::string& out) {
  const auto field = [&out](std::string_view key, const PathText& value) {
    out += "      \"";
    out += key;
    out += "\": ";
    append_json_text(path_string(value), out);
    out += ",\n";
  };
  out += "    {\n";
  const std::string_view type = std::visit(
      [&field](const auto& c) -> std::string_view {
        using Kind = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<Kind, CopyCommand>) {
          field("destination", c.destination);
          field("source", c.source);
          return "copy";
        } else if constexpr (std::is_same_v<Kind, MakeDirectoryCommand>) {
          field("directory", c.directory.native());
          return "mkdir";
        } else {
          field("file", c.file.native());
          return "remove";
        }
      },
      command);
  // "type" sorts after every other key.
  out += "      \"type\": \"";
  out += type;
  out += "\"\n    }";
}

}  // namespace velmora::installer
