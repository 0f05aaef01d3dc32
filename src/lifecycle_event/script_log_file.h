// The open file behind a script run log.
//
// Opened for appending and shared with other handles for reading, writing and deletion, so an
// operator can tail it and rotation can rename it while it is open. Never inherited by the
// scripts the agent starts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velmora::lifecycle_event {

class ScriptLogFile {
 public:
  // Creates the file when missing.
  static std::expected<ScriptLogFile, std::error_code> open_append(
      const std::filesystem::path& path);

  ScriptLogFile(ScriptLogFile&& other) noexcept;
  ScriptLogFile& operator=(ScriptLogFile&& other) noexcept;
  ScriptLogFile(const ScriptLogFile&) = delete;
  ScriptLogFile& operator=(const ScriptLogFile&) = delete;
  ~ScriptLogFile();

  // The size of the open file (not of whatever the path names now).
  std::expected<std::uint64_t, std::error_code> size() const;
  std::expected<void, std::error_code> append(std::string_view bytes);

 private:
  explicit ScriptLogFile(std::intptr_t handle) : handle_(handle) {}
  void close();

  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

}  // namespace velmora::lifecycle_event
