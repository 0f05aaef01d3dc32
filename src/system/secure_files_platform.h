// The platform half of secure_files.cpp: the few calls whose form differs per operating system.
// Internal to the system library, except `current_process_id`, which the rest of the agent uses
// too.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "system/secure_files.h"

namespace velmora::system::platform {

// The identifier of this process: in temporary file names, log lines and local deployment ids.
unsigned long current_process_id();

// True where every folder the agent creates is agent-only, whatever its configuration says.
bool agent_folders_are_always_private();

// Renames `from` over `to` (replacing it) and returns only once the rename is on the disk.
std::expected<void, std::error_code> replace_durably(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// True for a symbolic link or another kind of name surrogate, which a copy must not descend into.
bool is_link(const std::filesystem::directory_entry& entry);

// Recreates the link `from` at `to` with the same target text, replacing a file or link there.
std::expected<void, std::error_code> copy_link(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Creates the directory `path` with the usual mode less `removed_mode_bits` (the umask applies
// too), so that no later change of mode by path is needed. Answers false when something was
// already there.
std::expected<bool, std::error_code> make_directory(const std::filesystem::path& path,
                                                    std::uint32_t removed_mode_bits);

// What one thread's copies of a tree keep between files: where the platform allows, the
// directories last read from and written into, so that each copy resolves only its own names.
// Released on destruction.
class CopyDirectories {
 public:
  CopyDirectories();
  ~CopyDirectories();
  CopyDirectories(CopyDirectories&&) noexcept;
  CopyDirectories& operator=(CopyDirectories&&) noexcept;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Copies the regular file `from` into a new file at `to` (a file or link there is replaced, never
// written through) with the source's permission bits less `removed_mode_bits`, set-id bits
// dropped as an ordinary copy does. Anything but a regular file at `from` fails with
// `SecureFileErrc::NotRegularFile`.
std::expected<void, std::error_code> copy_regular_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       CopyDirectories& directories,
                                                       std::uint32_t removed_mode_bits);

// Appends the content of the regular file `from` to `to`.
std::expected<void, std::error_code> copy_contents(const std::filesystem::path& from,
                                                   SecureFile& to);

}  // namespace velmora::system::platform
