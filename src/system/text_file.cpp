/*
 * Reads a file to its end in 4096-byte pieces through C stdio, binary mode keeping the bytes as
 * they are.
 */
#include "system/text_file.h"

#include <cerrno>
#include <cstdio>

namespace velmora::system {

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (file == nullptr) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  std::string content;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    content.append(buffer, n);
  }
  // `fread` gives 0 both at the end and on failure; only the stream knows which, so it is asked
  // before `fclose`.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return content;
}

}  // namespace velmora::system
