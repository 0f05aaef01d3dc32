/*
 * Checks the file type by path, then reads the file through a C stream in 64 KiB blocks and hands
 * back the text or an error code.
 */
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "application_specification/appspec_file.h"

namespace velmora::application_specification {

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t limit) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Binary mode keeps the bytes as stored; text mode would turn CR LF into LF and stop at Ctrl-Z.
  std::FILE* file = ::_wfopen(path.c_str(), L"rb");
  if (file == nullptr) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  std::string text;
  char buffer[65536];
  while (text.size() <= limit) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, n);
    // A short count means end of file or an error; `ferror` below tells them apart.
    if (n < sizeof buffer) {
      break;
    }
  }
  const bool failed = std::ferror(file) != 0;
  // Saved before `fclose`, which may overwrite `errno`.
  const int error = errno;
  std::fclose(file);
  if (failed) {
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  return text;
}

}  // namespace velmora::application_specification
