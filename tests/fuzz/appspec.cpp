// Fuzz target: an AppSpec document as a revision ships it (YAML reader, raw layer, checks).
#include <string>

#include "application_specification/app_spec.h"
#include "fuzz_target.h"

using namespace velmora::application_specification;
using velmora::fuzz::require;

// A refused document is a normal outcome: its error text is still built, so that code is exercised
// too, and the run ends without a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto spec = AppSpec::parse(velmora::fuzz::as_text(data, size));
  if (!spec) {
    static_cast<void>(spec.error().text());
    return 0;
  }
  // What the install and hook commands rely on without checking again.
  for (const auto& [event, scripts] : spec->hooks().entries()) {
    require(!scripts.empty(), "an event keeps no empty script list");
    for (const ScriptInfo& script : scripts) {
      require(!script.location().as_str().empty(), "a script location is never empty");
      // A time-out of 0 has to be refused or replaced during parsing, because this requirement
      // covers every script of an accepted document.
      require(script.timeout().seconds() > 0, "a script time-out is never 0");
    }
  }
  for (const FileMapping& file : spec->files()) {
    require(!file.source().empty() && !file.destination().empty(),
            "a file mapping has a source and a destination");
  }
  // The results are dropped since either answer is valid; these calls look for crashes. The paths
  // are built from the permission's own object, so they lie beneath it whatever the input holds.
  for (const Permission& permission : spec->permissions()) {
    static_cast<void>(permission.validate_file_permission());
    static_cast<void>(permission.validate_file_acl());
    static_cast<void>(permission.matches_pattern(permission.object() + "/dir/name.conf"));
    static_cast<void>(permission.matches_except(permission.object() + "/name.conf"));
  }
  return 0;
}
