// The object-store wire log: every request the client sends and every response it receives, as
// plain text without bodies, with credentials blanked out. Switched on by "log_ulvax_wire".
//
// The file "{program}.ulvax_wire.log" in the agent log directory rotates once it reaches 64 MiB
// into ".1" (newest) to ".16" (oldest). Records from parallel requests never interleave. Write
// errors are dropped: the wire log never fails a request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "ulvax/http.h"

namespace velmora::ulvax_clients {

inline constexpr std::uint64_t kWireLogRotateAbove = 67108863;
inline constexpr int kWireLogChunks = 16;

// "{dir}/{program_name}.ulvax_wire.log"
std::filesystem::path wire_log_path(const std::filesystem::path& dir,
                                    std::string_view program_name);
// The rotated file number `n`: the path with "." and `n` appended.
std::filesystem::path chunk_path(const std::filesystem::path& path, int n);
// "<redacted>" for "authorization" and "x-qzt-security-token" (any case), else `value`.
std::string redact_header(std::string_view name, std::string_view value);

class WireLogWriter {
 public:
  static std::expected<std::unique_ptr<WireLogWriter>, std::error_code> open(
      std::filesystem::path path);
  ~WireLogWriter();
  WireLogWriter(const WireLogWriter&) = delete;
  WireLogWriter& operator=(const WireLogWriter&) = delete;

  // Writes one whole record; rotates first when the file has reached 64 MiB.
  std::expected<void, std::error_code> write(std::string_view record);

 private:
  WireLogWriter(std::filesystem::path path, std::FILE* file, std::uint64_t size)
      : path_(std::move(path)), file_(file), size_(size) {}
  std::expected<void, std::error_code> rotate();

  std::filesystem::path path_;
  std::FILE* file_;
  std::uint64_t size_;
};

// Registered with the object-store client under the name "VelmoraWireLog".
class WireLogInterceptor {
 public:
  static constexpr std::string_view kName = "VelmoraWireLog";

  static std::expected<std::shared_ptr<WireLogInterceptor>, std::error_code> create(
      const std::filesystem::path& dir, std::string_view program_name);

  const std::filesystem::path& path() const { return path_; }

  // "opening connection: GET {url}" and "-> {name}: {value}" per header.
  void on_request(const ulvax::HttpRequest& request);
  // "<- response status: {code}" and "<- {name}: {value}" per header, written as soon as the
  // headers are in, whatever becomes of the body.
  void on_response(const ulvax::HttpRequest& request, const ulvax::HttpResponse& head);
  void append(std::string_view record);

  // Installs both hooks on `options`, keeping the interceptor alive with them.
  static void install(const std::shared_ptr<WireLogInterceptor>& self,
                      ulvax::HttpClientOptions& options);

 private:
  WireLogInterceptor(std::filesystem::path path, std::unique_ptr<WireLogWriter> writer)
      : path_(std::move(path)), writer_(std::move(writer)) {}

  std::filesystem::path path_;
  std::mutex mu_;
  std::unique_ptr<WireLogWriter> writer_;
};

}  // namespace velmora::ulvax_clients
