// Copying the files of one install, the platform part.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

namespace velmora::installer {

// Copies the files of one install, one after another, on one thread. Consecutive files mostly
// share their directories, so an implementation may keep the last source and destination
// directories open and resolve only each file's own name in them, as `cp` does: a directory
// replaced under a running install is seen as it was when its first file was copied.
class FileCopier {
 public:
  enum class Outcome { Copied, SourceIsLink };

  FileCopier();
  ~FileCopier();
  FileCopier(const FileCopier&) = delete;
  FileCopier& operator=(const FileCopier&) = delete;

  // Copies the content and permission bits of the regular file `source` to `destination`,
  // replacing a file there, then gives the copy the source's access and modification times (a
  // failure to do so is ignored). A link at `destination` is replaced, never written through. A
  // link at `source` is followed when `follow_links`; otherwise nothing is copied and the outcome
  // says so.
  std::expected<Outcome, std::error_code> copy(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               bool follow_links);

 private:
  struct Directories;
  std::unique_ptr<Directories> directories_;
};

}  // namespace velmora::installer
