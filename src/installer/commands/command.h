// Install instructions and their execution.
//
// Copy and make-directory instructions record what they create in the clean-up file before (copy)
// or after (directory) touching the disk, so a crash at any point leaves a clean-up file whose
// complete lines undo exactly what was done.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "installer/commands/file_copy.h"
#include "installer/installer_error.h"
#include "system/secure_files.h"

namespace velmora::installer {

// The open clean-up file of one install: one path per line, each ended by a line feed.
class CleanupWriter {
 public:
  CleanupWriter(system::SecureFile file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  std::expected<void, InstallerError> record(const std::filesystem::path& path);

 private:
  system::SecureFile file_;
  std::filesystem::path path_;  // of the clean-up file, for errors
};

struct CopyCommand {
  std::filesystem::path source;
  std::filesystem::path destination;

  // Records the destination, then copies; a source link is recreated as a link.
  std::expected<void, InstallerError> execute(CleanupWriter& cleanup, FileCopier& copier) const;
  friend bool operator==(const CopyCommand&, const CopyCommand&) = default;
};

struct MakeDirectoryCommand {
  std::filesystem::path directory;

  // Creates the one directory, then records it. A directory already there (made meanwhile by a
  // concurrent install of another group) is success and is not recorded: this install did not
  // create it. Anything else there is a failure.
  std::expected<void, InstallerError> execute(CleanupWriter& cleanup) const;
  friend bool operator==(const MakeDirectoryCommand&, const MakeDirectoryCommand&) = default;
};

struct RemoveCommand {
  std::filesystem::path file;

  // Removes a file or link; a directory only when empty. Nothing there is success.
  std::expected<void, InstallerError> execute() const;
  friend bool operator==(const RemoveCommand&, const RemoveCommand&) = default;
};

using Command = std::variant<CopyCommand, MakeDirectoryCommand, RemoveCommand>;

std::expected<void, InstallerError> execute(const Command& command, CleanupWriter& cleanup,
                                            FileCopier& copier);
// Appends the instruction as one element of the instructions file's list, laid out as the JSON
// library's two-space dump with sorted keys. Throws the library's exception for a path that is not
// UTF-8.
void append_json(const Command& command, std::string& out);

}  // namespace velmora::installer
