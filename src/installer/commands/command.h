// Install instructions and their execution.
//
// Every path an instruction creates is named in the clean-up file before it is created, and that
// line is on the disk before the instruction runs: a crash at any point leaves a clean-up file
// whose complete lines name everything that was made (and perhaps a few paths that were not made
// yet, which the clean-up then finds missing). Instructions run in batches, so that one sync
// serves many lines: the lines of a batch are written and synced, then its instructions run.
// Every instruction reaches its directory through a `DestinationTree`, on the thread that owns
// the tree; copies may then run on a few threads, through the handles reached there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "installer/commands/destination_tree.h"
#include "installer/commands/file_copy.h"
#include "installer/installer_error.h"
#include "system/secure_files.h"
#include "system/worker_pool.h"

namespace velmora::installer {

// The open clean-up file of one install: one path per line, each ended by a line feed.
class CleanupWriter {
 public:
  CleanupWriter(system::SecureFile file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  // Adds the line of `path` to those the next `sync` writes; answers where it starts in the file.
  std::expected<std::uint64_t, InstallerError> record(
      const std::filesystem::path::string_type& path);
  // Writes the lines recorded so far and puts them on the disk (the first time also the file's
  // own name in its directory, so a crash cannot lose the whole file).
  std::expected<void, InstallerError> sync();
  // Overwrites the line of `path` at `offset` with NUL bytes, which every clean-up skips: for a
  // directory recorded before it was made and then found made by someone else.
  std::expected<void, InstallerError> retract(std::uint64_t offset,
                                              const std::filesystem::path& path);

 private:
  std::expected<void, InstallerError> write_recorded();
  // The platform's halves of `sync` and `retract`, for lines already written.
  std::expected<void, InstallerError> sync_written();
  std::expected<void, InstallerError> overwrite(std::uint64_t offset,
                                                const std::filesystem::path& path);

  system::SecureFile file_;
  std::filesystem::path path_;  // of the clean-up file, for errors
  std::string recorded_;        // lines not yet written: one write per batch, not one per file
  std::uint64_t size_ = 0;
  bool name_synced_ = false;
};

// A path of a copy, kept as its native text: a plan holds two for every file of a revision, and a
// path object would also keep a string for each of its components.
using PathText = std::filesystem::path::string_type;

struct CopyCommand {
  PathText source;
  PathText destination;

  // Copies into the destination's directory; a source link is recreated as a link.
  std::expected<void, InstallerError> execute(DestinationTree& tree, FileCopier& copier) const;
  // The same into `directory`, the destination's directory already reached; answers what it
  // made, for the tree to remember.
  std::expected<system::FileId, InstallerError> copy_into(const system::DirHandle& directory,
                                                          FileCopier& copier) const;
  friend bool operator==(const CopyCommand&, const CopyCommand&) = default;
};

struct MakeDirectoryCommand {
  std::filesystem::path directory;

  enum class Outcome { Created, FoundMadeMeanwhile };
  // Creates the one directory. A directory already there (made meanwhile by a concurrent install
  // of another group) is success, and the outcome says this install did not create it. Anything
  // else there is a failure.
  std::expected<Outcome, InstallerError> execute(DestinationTree& tree) const;
  friend bool operator==(const MakeDirectoryCommand&, const MakeDirectoryCommand&) = default;
};

struct RemoveCommand {
  std::filesystem::path file;

  // Removes a file or link; a directory only when empty. Nothing there is success, and so is a
  // path reached through a link another user could have placed, which is skipped with a WARN.
  std::expected<void, InstallerError> execute(CleanupTree& tree) const;
  friend bool operator==(const RemoveCommand&, const RemoveCommand&) = default;
};

using Command = std::variant<CopyCommand, MakeDirectoryCommand, RemoveCommand>;

// The threads that run the copies of one install, each with a copier of its own.
class CopyWorkers {
 public:
  // `threads` in all, the installing thread among them; one runs every copy on it, in order.
  explicit CopyWorkers(std::size_t threads);

  std::size_t size() const { return pool_.size(); }
  system::WorkerPool& pool() { return pool_; }
  FileCopier& copier(std::size_t worker) { return *copiers_[worker]; }

  // Runs on the copying thread just before each copy; tests hold copies there to see them side
  // by side.
  using BeforeCopy = std::function<void(const CopyCommand&)>;
  void set_before_copy(BeforeCopy hook) { before_copy_ = std::move(hook); }
  void before_copy(const CopyCommand& copy) const {
    if (before_copy_) {
      before_copy_(copy);
    }
  }

 private:
  system::WorkerPool pool_;
  std::vector<std::unique_ptr<FileCopier>> copiers_;
  BeforeCopy before_copy_;
};

// Runs `commands` in batches whose lines are recorded and synced before they run. With one
// worker, in order. With more, each batch makes its directories first, in order, then copies on
// the workers while this thread records and syncs the next batch's lines. Stops at the first
// failure, and the failure returned is the one a run in order would have stopped at (the lowest in
// the list), whichever worker met one first. The lines written stay; they name everything made, and
// perhaps some paths a run in order would not have reached.
std::expected<void, InstallerError> execute_all(std::span<const Command> commands,
                                                CleanupWriter& cleanup, DestinationTree& tree,
                                                CopyWorkers& workers);
// Appends the instruction as one element of the instructions file's list, laid out as the JSON
// library's two-space dump with sorted keys. Throws the library's exception for a path that is not
// UTF-8.
void append_json(const Command& command, std::string& out);

}  // namespace velmora::installer
