/*
 * Closes a local command by reporting its RunRecord in two forms. finish_run writes the failure's
 * line to the console and, when JSON is asked for, has result_document build the document and
 * prints it to standard output. The exit status passes through unchanged.
 */
#include "main/result_document.h"

#include <ostream>

#include "runtime/diagnostics.h"

namespace velmora::main {
namespace {

std::string run_status(int exit_status) {
  switch (exit_status) {
    case 0:
      return "Succeeded";
    case 2:
      return "Invalid";
    default:
      return "Failed";
  }
}

// The rendered text is parsed back so that it nests as an object and not as a quoted string. parse
// throws on malformed text, so this relies on the diagnostics producing valid JSON.
nlohmann::ordered_json event_error(const host_command::CommandError& error) {
  // The diagnostics' own rendering, so both carry the same members for the same failure.
  const std::string text = error.script_error() != nullptr
                               ? runtime::diagnostics::from_script_error(*error.script_error())
                               : runtime::diagnostics::from_error(error.message());
  return nlohmann::ordered_json::parse(text);
}

}  // namespace

nlohmann::ordered_json result_document(const ResultHeader& header, const RunRecord& run,
                                       std::chrono::milliseconds duration) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the output.
  nlohmann::ordered_json doc;
  doc["deployment_id"] = header.deployment_id;
  doc["deployment_group"] = header.deployment_group;
  doc["bundle"] = header.bundle;
  doc["bundle_type"] = header.bundle_type;
  if (header.rollback_of)
    doc["rollback_of"] = *header.rollback_of;
  doc["status"] = run_status(run.status);
  doc["exit_code"] = run.status;
  doc["duration_ms"] = duration.count();
  if (run.status != 0)
    doc["message"] = run.message;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const EventRecord& event : run.events) {
    nlohmann::ordered_json entry;
    entry["name"] = event.name;
    entry["status"] = event.error ? "Failed" : "Succeeded";
    entry["duration_ms"] = event.duration.count();
    if (event.error)
      entry["error"] = event_error(*event.error);
    events.push_back(std::move(entry));
  }
  doc["events"] = std::move(events);
  return doc;
}

int finish_run(const Streams& streams, const Console& console, bool json,
               const ResultHeader& header, const RunRecord& run,
               std::chrono::steady_clock::time_point started) {
  // Flushed first, so the progress lines come before the failure's line when both streams share a
  // terminal.
  console.out.flush();
  if (run.status != 0)
    console.err << run.message << '\n';
  if (json) {
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Script output in the record may not be valid UTF-8. The default handler would make dump
    // throw on it; `replace` puts a replacement character there, so the document still gets
    // printed.
    streams.out << result_document(header, run, duration)
                       .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                << '\n'
                << std::flush;
  }
  return run.status;
}

}  // namespace velmora::main
