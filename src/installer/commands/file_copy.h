// Copying the files of one install, the platform part.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "system/dir_handle.h"

namespace velmora::installer {

// Copies the files of one install, one after another, on one thread. Sources come from the
// revision the agent unpacked, and consecutive files mostly share their directory, so an
// implementation may keep the last source directory open and resolve only each file's own name
// in it. Destinations are always written through the directory handle the caller reached.
class FileCopier {
 public:
  enum class Outcome { Copied, SourceIsLink };
  struct Result {
    Outcome outcome;
    system::FileId id;  // of the copy made
  };

  FileCopier();
  ~FileCopier();
  FileCopier(const FileCopier&) = delete;
  FileCopier& operator=(const FileCopier&) = delete;

  // Copies the content and permission bits of the regular file `source` to the entry `name` of
  // `to`, replacing a file there, then gives the copy the source's access and modification times
  // (a failure to do so is ignored). A link at the destination is replaced, never written
  // through. A link at `source` is followed when `follow_links`; otherwise nothing is copied and
  // the outcome says so.
  std::expected<Result, std::error_code> copy(const std::filesystem::path::string_type& source,
                                              const system::DirHandle& to,
                                              const std::filesystem::path& name, bool follow_links);

 private:
  struct Directories;
  std::unique_ptr<Directories> directories_;
};

}  // namespace velmora::installer
