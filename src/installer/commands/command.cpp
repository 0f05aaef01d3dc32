#include "installer/commands/command.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "system/path_text.h"
#include "system/progress.h"

namespace velmora::installer {

namespace fs = std::filesystem;

namespace {

// The first batch is small so that the first files appear soon; later ones grow so that syncs
// stay few (a 20,000-file tree takes nine).
constexpr std::size_t kFirstBatch = 64;
constexpr std::size_t kLargestBatch = 4096;

std::expected<const system::DirHandle*, InstallerError> parent_of(DestinationTree& tree,
                                                                  const fs::path& path) {
  return tree.directory(path.parent_path());
}

bool is_copy(const Command& command) {
  return std::holds_alternative<CopyCommand>(command);
}

// The path a command creates, which its clean-up line names; none for a removal.
const fs::path* created_path(const Command& command) {
  if (const auto* copy = std::get_if<CopyCommand>(&command)) {
    return &copy->destination;
  }
  if (const auto* mkdir = std::get_if<MakeDirectoryCommand>(&command)) {
    return &mkdir->directory;
  }
  return nullptr;
}

}  // namespace

std::expected<std::uint64_t, InstallerError> CleanupWriter::record(const fs::path& path) {
  const std::size_t before = recorded_.size();
  recorded_ += system::utf8_text(path);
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
  auto directory = parent_of(tree, destination);
  if (!directory) {
    return std::unexpected(directory.error());
  }
  auto made = copy_into(**directory, copier);
  if (!made) {
    return std::unexpected(made.error());
  }
  tree.created(destination, *made);
  return {};
}

std::expected<system::FileId, InstallerError> CopyCommand::copy_into(
    const system::DirHandle& directory, FileCopier& copier) const {
  const fs::path name = destination.filename();
  auto copied = copier.copy(source, directory, name, false);
  if (copied && copied->outcome == FileCopier::Outcome::SourceIsLink) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(source, ec);
    if (ec) {
      return std::unexpected(InstallerError::io_failure(ec, source.string()));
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
        copied.error(), source.string() + " -> " + destination.string()));
  }
  return copied->id;
}

std::expected<MakeDirectoryCommand::Outcome, InstallerError> MakeDirectoryCommand::execute(
    DestinationTree& tree) const {
  auto parent = parent_of(tree, directory);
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
// directory as this thread reached it. Workers never look a path up themselves.
std::expected<void, InstallerError> run_on_workers(std::span<const Command> batch,
                                                   std::span<const std::uint64_t> offsets,
                                                   CleanupWriter& cleanup, DestinationTree& tree,
                                                   CopyWorkers& workers, bool& retracted) {
  // What a run in order would have stopped at: the failure lowest in the list.
  std::optional<std::pair<std::size_t, InstallerError>> failure;
  const auto fail_at = [&failure](std::size_t index, InstallerError error) {
    if (!failure || index < failure->first) {
      failure.emplace(index, std::move(error));
    }
  };
  std::size_t end = batch.size();
  for (std::size_t i = 0; i < end; ++i) {
    const auto* mkdir = std::get_if<MakeDirectoryCommand>(&batch[i]);
    if (mkdir == nullptr) {
      continue;
    }
    if (auto ok = make_directory(*mkdir, offsets[i], cleanup, tree, retracted); !ok) {
      fail_at(i, ok.error());
      end = i;
    }
  }
  struct Copy {
    std::size_t index;
    const CopyCommand* command;
    std::shared_ptr<const system::DirHandle> directory;
  };
  std::vector<Copy> copies;
  for (std::size_t i = 0; i < end; ++i) {
    const auto* copy = std::get_if<CopyCommand>(&batch[i]);
    if (copy == nullptr) {
      continue;
    }
    auto directory = tree.shared_directory(copy->destination.parent_path());
    if (!directory) {
      fail_at(i, directory.error());
      break;
    }
    copies.push_back({i, copy, std::move(*directory)});
  }
  std::vector<std::expected<system::FileId, InstallerError>> made(copies.size());
  const auto failed = workers.pool().run(copies.size(), [&](std::size_t worker, std::size_t n) {
    const Copy& copy = copies[n];
    workers.before_copy(*copy.command);
    made[n] = copy.command->copy_into(*copy.directory, workers.copier(worker));
    return made[n].has_value();
  });
  // Every copy before the failed one ran; the ones after it that ran too are named by their
  // lines, and the install stops here anyway.
  const std::size_t ran = failed ? *failed : copies.size();
  for (std::size_t n = 0; n < ran; ++n) {
    tree.created(copies[n].command->destination, *made[n]);
  }
  if (failed) {
    fail_at(copies[*failed].index, made[*failed].error());
  }
  if (failure) {
    return std::unexpected(std::move(failure->second));
  }
  return {};
}

}  // namespace

std::expected<void, InstallerError> execute_all(std::span<const Command> commands,
                                                CleanupWriter& cleanup, DestinationTree& tree,
                                                CopyWorkers& workers) {
  std::optional<CleanupTree> removals;
  std::vector<std::uint64_t> offsets;
  std::size_t batch = kFirstBatch;
  const auto copies = static_cast<std::uint64_t>(std::ranges::count_if(commands, is_copy));
  std::uint64_t copied = 0;
  for (std::size_t start = 0; start < commands.size();
       start += batch, batch = std::min(batch * 2, kLargestBatch)) {
    const std::span<const Command> current =
        commands.subspan(start, std::min(batch, commands.size() - start));
    offsets.clear();
    bool removes = false;
    std::uint64_t batch_copies = 0;
    for (const Command& command : current) {
      const fs::path* path = created_path(command);
      removes = removes || path == nullptr;
      batch_copies += is_copy(command) ? 1U : 0U;
      auto offset = path != nullptr ? cleanup.record(*path) : std::uint64_t{0};
      if (!offset) {
        return std::unexpected(offset.error());
      }
      offsets.push_back(*offset);
    }
    if (auto synced = cleanup.sync(); !synced) {
      return synced;
    }
    bool retracted = false;
    // A removal's place in the order matters to what comes after it.
    const auto ran =
        workers.size() > 1 && !removes
            ? run_on_workers(current, offsets, cleanup, tree, workers, retracted)
            : run_in_order(current, offsets, cleanup, tree, workers, removals, retracted);
    if (!ran) {
      return ran;
    }
    // Told by batch, from this thread, whichever threads copied.
    if (batch_copies > 0) {
      copied += batch_copies;
      system::report_progress({system::ProgressUnit::Files, copied, copies, {}});
    }
    if (retracted) {
      if (auto synced = cleanup.sync(); !synced) {
        return synced;
      }
    }
  }
  return {};
}

void append_json(const Command& command, std::string& out) {
  const auto field = [&out](std::string_view key, const fs::path& value) {
    out += "      \"";
    out += key;
    out += "\": ";
    const std::string text = value.string();
    // Plain printable ASCII is written as it is, which is what the library writes for it; any
    // other text is escaped by the library exactly as its dump of a whole document would.
    if (std::ranges::all_of(
            text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
      out += '"';
      out += text;
      out += '"';
    } else {
      out += nlohmann::json(text).dump();
    }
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
          field("directory", c.directory);
          return "mkdir";
        } else {
          field("file", c.file);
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
