// The JSON document that `--output json` prints on standard output when a local command ends.
//
//   {"deployment_id": "local-4242", "deployment_group": "...", "bundle": "...",
//    "bundle_type": "tgz", "status": "Succeeded" | "Failed" | "Invalid", "exit_code": 0,
//    "duration_ms": 1234, "message": "...",            <- only when the command did not succeed
//    "events": [{"name": "DownloadBundle", "status": "Succeeded", "duration_ms": 12}, ...,
//               {"name": "ValidateService", "status": "Failed", "duration_ms": 30,
//                "error": {"error_code": 4, "log": "...", "message": "...",
//                          "script_name": "scripts/check.sh"}}]}
//
// "Invalid" is a run refused as a validation error (exit status 2). An event's "error" carries the
// members of the completion diagnostics the service would receive for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "main/local_run.h"

namespace velmora::main {

// What the document says about the deployment itself.
struct ResultHeader {
  std::string deployment_id;
  std::string deployment_group;
  std::string bundle;
  std::string bundle_type;
  std::optional<std::string> rollback_of;  // the deployment a rollback deployed again
};

nlohmann::ordered_json result_document(const ResultHeader& header, const RunRecord& run,
                                       std::chrono::milliseconds duration);

// Ends a local command started at `started`: the failure's line on the console and, with `json`,
// the document on standard output. Returns the exit status.
int finish_run(const Streams& streams, const Console& console, bool json,
               const ResultHeader& header, const RunRecord& run,
               std::chrono::steady_clock::time_point started);

}  // namespace velmora::main
