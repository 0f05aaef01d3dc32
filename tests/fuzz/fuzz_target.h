// What every fuzz target shares: the libFuzzer entry point that both drivers call (the ctest
// replay and the AFL++ persistent loop), a scratch directory for parsers that read files, and the
// check that turns a broken contract into a crash the fuzzer keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velmora::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory of this process's own below the temporary directory, removed at normal exit.
const std::filesystem::path& scratch_dir();

// Replaces `scratch_dir()/name` with `bytes` and gives its path.
std::filesystem::path write_scratch(std::string_view name, std::string_view bytes);

// Aborts with `what` on standard error unless `condition` holds: a contract the code states was
// broken by this input.
void require(bool condition, const char* what);

// Installs a sink that takes every log event at the most verbose level and drops it, so the
// fields a verbose agent would render are rendered here too.
void log_everything();

}  // namespace velmora::fuzz
