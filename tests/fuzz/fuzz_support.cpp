/*
 * Gives the fuzz targets a scratch directory, a writer of files in it, a check that aborts and a
 * log sink that drops its events. The directory is made on the first call of scratch_dir and held
 * by a function static, so it is removed at normal exit but stays behind after the abort in
 * require. write_scratch depends on both: it creates the directory when needed and aborts when the
 * write fails.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fuzz_target.h"
#include "logging/log.h"

namespace velmora::fuzz {

namespace {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still names it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class DropSink final : public logging::Sink {
 public:
  void write(const logging::Event&) override {}
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path();
}

std::filesystem::path write_scratch(std::string_view name, std::string_view bytes) {
  std::filesystem::path target = scratch_dir() / name;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, which flushes, so a failure to write buffered bytes is seen as well.
  require(out.good(), "scratch file written");
  return target;
}

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz contract broken: %s\n", what);
    std::abort();
  }
}

void log_everything() {
  // The static initialiser installs the sink once, however many inputs call this.
  static const bool installed =
      logging::install_sink(std::make_shared<DropSink>(), logging::Level::Trace);
  static_cast<void>(installed);
}

}  // namespace velmora::fuzz
