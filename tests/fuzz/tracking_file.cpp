// Fuzz target: a tracking file found in the tracking directory at start, as crash recovery reads
// it. The input is the file's content.
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "runtime/deployment_tracker.h"
#include "system/secure_files.h"

namespace rt = velmora::runtime;
using velmora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::log_everything();
  const std::string_view text = velmora::fuzz::as_text(data, size);
  // The raw bytes also go straight to the validator, apart from the route through the file. Its
  // result is dropped, as only its running to the end matters here.
  static_cast<void>(rt::validate_host_command_identifier(text));

  const std::filesystem::path dir = velmora::fuzz::scratch_dir() / "ongoing-deployment";
  // Has to come before write_scratch, which opens the file but does not create its parent
  // directory.
  std::filesystem::create_directories(dir);
  velmora::fuzz::write_scratch("ongoing-deployment/d-FUZZ", text);
  rt::FileBasedDeploymentTracker tracker(dir, rt::FileBasedDeploymentTracker::kDefaultStaleAge,
                                         std::make_shared<velmora::system::WindowsFileOperations>(),
                                         false);
  const auto active = tracker.get_active_deployment();
  // Two layers: the lookup may fail, or succeed and find no deployment. Both are accepted, and
  // only a deployment that was found is checked.
  if (active && *active) {
    const std::string& id = (*active)->host_command_identifier;
    require(!id.empty() && id.size() <= 4096, "a recovered identifier has 1 to 4096 characters");
    for (const char c : id) {
      // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the
      // lower bound, as positive ones the upper.
      require(c > ' ' && c < 0x7f, "a recovered identifier is printable ASCII without spaces");
    }
  }
  // Each input writes a single tracking file, so the first record is the one of interest.
  if (auto records = tracker.records(); records && !records->empty()) {
    if (const auto& group = records->front().script_group) {
      require(!group->empty() && group->size() <= 256 &&
                  group->find_first_of(" \t\r\n") == std::string::npos,
              "a recorded script group is one short word");
      require(records->front().host_command_identifier.has_value(),
              "a script group is only read behind a valid identifier");
    }
    if (const auto& outcome = records->front().outcome) {
      require(outcome->status == "Succeeded" || outcome->status == "Failed",
              "a recorded outcome is a completion status");
    }
  }
  // The directory serves every input of the process, so the tracker is cleaned before the next one
  // arrives.
  static_cast<void>(tracker.clean_all());
  return 0;
}
