/*
 * Writes a plain-text trace of HTTP requests and responses to a size-limited log file. The two
 * hooks each build a complete record in memory, passing header values through redaction, and hand
 * it to `append`, which holds the mutex while the writer rotates if needed, writes and flushes.
 * The writer has no lock of its own, so its file handle and byte count rely on that mutex.
 * `install` comes last, once `create` has opened the file.
 */
#include "ulvax_clients/wire_log.h"

#include <cerrno>

#include <fmt/format.h>

#include "system/secure_files.h"

namespace velmora::ulvax_clients {
namespace fs = std::filesystem;
namespace {

// Call this straight after the failing call, since a later library call may overwrite `errno`.
std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the locale: 'A' (65) becomes 'a'
    // (97).
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

fs::path wire_log_path(const fs::path& dir, std::string_view program_name) {
  return dir / fmt::format("{}.ulvax_wire.log", program_name);
}

fs::path chunk_path(const fs::path& path, int n) {
  return fs::path(fmt::format("{}.{}", path.string(), n));
}

std::string redact_header(std::string_view name, std::string_view value) {
  if (iequals(name, "authorization") || iequals(name, "x-qzt-security-token")) {
    return "<redacted>";
  }
  return std::string(value);
}

std::expected<std::unique_ptr<WireLogWriter>, std::error_code> WireLogWriter::open(fs::path path) {
  // Request headers name buckets, keys and hosts: the file is the agent's alone.
  auto file = system::open_append_stream(path, true);
  if (!file) {
    return std::unexpected(file.error());
  }
  std::error_code ec;
  // Appending continues an existing file, so the count starts at its present size and a restart
  // does not postpone rotation.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    // No writer owns the handle yet, so it has to be closed by hand here.
    std::fclose(*file);
    return std::unexpected(ec);
  }
  return std::unique_ptr<WireLogWriter>(new WireLogWriter(std::move(path), *file, size));
}

WireLogWriter::~WireLogWriter() {
  std::fclose(file_);
}

std::expected<void, std::error_code> WireLogWriter::rotate() {
  std::error_code ignored;
  fs::remove(chunk_path(path_, kWireLogChunks), ignored);
  // Runs from the oldest chunk down, so each target name is already vacated: .15 moves to .16,
  // then .14 to .15. Counting up would move .1 onto .2 before .2 had been moved.
  for (int n = kWireLogChunks - 1; n >= 1; --n) {
    if (fs::exists(chunk_path(path_, n), ignored)) {
      fs::rename(chunk_path(path_, n), chunk_path(path_, n + 1), ignored);
    }
  }
  fs::rename(path_, chunk_path(path_, 1), ignored);
  auto file = system::open_append_stream(path_, true);
  if (!file) {
    return std::unexpected(file.error());
  }
  // The old handle is given up only once the new one is open, so `file_` stays valid when the open
  // fails.
  std::fclose(file_);
  file_ = *file;
  size_ = 0;
  return {};
}

std::expected<void, std::error_code> WireLogWriter::write(std::string_view record) {
  // Tested before writing, so a record is never split: at 67108863 bytes a 200-byte record still
  // goes in, and the next one rotates.
  if (size_ > kWireLogRotateAbove) {
    if (auto r = rotate(); !r) {
      return r;
    }
  }
  const std::size_t n = std::fwrite(record.data(), 1, record.size(), file_);
  size_ += n;
  // Flushed per record so that other readers see whole records and nothing waits in memory.
  if (n != record.size() || std::fflush(file_) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::shared_ptr<WireLogInterceptor>, std::error_code> WireLogInterceptor::create(
    const fs::path& dir, std::string_view program_name) {
  fs::path path = wire_log_path(dir, program_name);
  auto writer = WireLogWriter::open(path);
  if (!writer) {
    return std::unexpected(writer.error());
  }
  return std::shared_ptr<WireLogInterceptor>(
      new WireLogInterceptor(std::move(path), std::move(*writer)));
}

void WireLogInterceptor::on_request(const ulvax::HttpRequest& request) {
  std::string record = fmt::format("opening connection: {} {}\n", request.method, request.url);
  for (const auto& [name, value] : request.headers) {
    record += fmt::format("-> {}: {}\n", name, redact_header(name, value));
  }
  append(record);
}

void WireLogInterceptor::on_response(const ulvax::HttpRequest&, const ulvax::HttpResponse& head) {
  std::string record = fmt::format("<- response status: {}\n", head.status);
  for (const auto& [name, value] : head.headers) {
    record += fmt::format("<- {}: {}\n", name, redact_header(name, value));
  }
  append(record);
}

void WireLogInterceptor::append(std::string_view record) {
  std::lock_guard lock(mu_);
  (void)writer_->write(record);
}

void WireLogInterceptor::install(const std::shared_ptr<WireLogInterceptor>& self,
                                 ulvax::HttpClientOptions& options) {
  // Each lambda holds its own copy of `self`, so the log stays open while either hook exists.
  options.on_request = [self](const ulvax::HttpRequest& r) { self->on_request(r); };
  options.on_response = [self](const ulvax::HttpRequest& r, const ulvax::HttpResponse& head) {
    self->on_response(r, head);
  };
}

}  // namespace velmora::ulvax_clients
