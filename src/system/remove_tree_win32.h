// Windows only: the two deletions `remove_tree` makes, so that tests can see which call each entry
// gets (under Wine a link cannot be made by a Windows program, and deleting one deletes its target
// there). The real calls retry briefly while another program (a scanner, an indexer) holds the
// entry.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace velmora::system::win32 {

class TreeRemovalCalls {
 public:
  virtual ~TreeRemovalCalls() = default;
  // RemoveDirectoryW: an empty folder, or a folder link or junction itself.
  virtual bool remove_directory(const std::wstring& path);
  // DeleteFileW, after clearing a read-only attribute: a file, or a file link itself.
  virtual bool delete_file(const std::wstring& path);
};

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& dir,
                                                 TreeRemovalCalls& calls);

// Runs `attempt` again, at most a few times a short moment apart, while it fails with a sharing
// or lock violation; the last error stays in GetLastError.
bool retry_while_shared(const std::function<bool()>& attempt);

}  // namespace velmora::system::win32
