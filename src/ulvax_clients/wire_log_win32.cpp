#include <share.h>

#include <cerrno>
#include <cstdio>

#include "ulvax_clients/wire_log.h"

namespace velmora::ulvax_clients {

std::expected<std::FILE*, std::error_code> open_wire_log_file(const std::filesystem::path& path) {
  // "N": not inherited by child processes; shared so operators can read and rotate it.
  std::FILE* file = ::_wfsopen(path.c_str(), L"abN", _SH_DENYNO);
  if (file == nullptr) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return file;
}

}  // namespace velmora::ulvax_clients
