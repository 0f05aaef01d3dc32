// The agent's structured logging front end.
//
// Every event has a level, a message and named fields; events logged inside a `Span` carry that
// span's name and fields too. Events go to the one process-wide sink (the agent log installed by
// `init_logging`, see agent_logger.h); with no sink installed they are dropped. Any thread may
// log; a sink must not block the caller on disk I/O.
//
//   logging::info("Bundle downloaded", {{"revision_source", "Bluvo"}, {"deployment_id", id}});
//   logging::Span span("deployment", {{"deployment_id", id}});  // fields on every line below
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velmora::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

// One name=value pair. Values are rendered to text when the field is made.
struct Field {
  Field(std::string_view field_name, std::string_view v) : name(field_name), value(v) {}
  Field(std::string_view field_name, const char* v) : name(field_name), value(v) {}
  Field(std::string_view field_name, const std::string& v) : name(field_name), value(v) {}
  Field(std::string_view field_name, const std::filesystem::path& v)
      : name(field_name), value(v.string()) {}
  Field(std::string_view field_name, bool v) : name(field_name), value(v ? "true" : "false") {}
  template <typename T>
  requires std::integral<T> || std::floating_point<T> Field(std::string_view field_name, T v)
      : name(field_name), value(fmt::format("{}", v)) {}

  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

struct SpanRecord {
  std::string name;
  Fields fields;
};
// The spans active on a thread, outermost first.
using SpanStack = std::vector<SpanRecord>;

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  Fields fields;
  SpanStack spans;
};

// Receives every event that passes the level filter. Called on the logging thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink with its most verbose level. Fails (returns false) when a sink
// is installed already; the first one stays.
bool install_sink(std::shared_ptr<Sink> sink, Level most_verbose);
// Removes the process-wide sink (the log guard does this at process end).
void remove_sink();

bool enabled(Level level);
void log(Level level, std::string_view message, Fields fields = {});
inline void trace(std::string_view m, Fields f = {}) {
  log(Level::Trace, m, std::move(f));
}
inline void debug(std::string_view m, Fields f = {}) {
  log(Level::Debug, m, std::move(f));
}
inline void info(std::string_view m, Fields f = {}) {
  log(Level::Info, m, std::move(f));
}
inline void warn(std::string_view m, Fields f = {}) {
  log(Level::Warn, m, std::move(f));
}
inline void error(std::string_view m, Fields f = {}) {
  log(Level::Error, m, std::move(f));
}

// Enters a span on the current thread for the object's lifetime. Spans nest; destroy in reverse.
class Span {
 public:
  Span(std::string name, Fields fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// The current thread's spans, to carry into work handed to another thread.
SpanStack current_spans();

// Enters a captured span stack on another thread (replacing that thread's own) until destroyed.
class SpanScope {
 public:
  explicit SpanScope(SpanStack spans);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  SpanStack saved_;
};

// "2026-03-20 14:05:09  INFO deployment{deployment_id=d-1}: Bundle downloaded a=b\n". Messages and
// values are written through `escape_control_characters` and cut to `kMaxMessageBytes` /
// `kMaxFieldBytes`: a line break in a value taken from outside never forges a line, and one huge
// value never multiplies into megabytes of log.
std::string format_line(const Event& event);
inline constexpr std::size_t kMaxMessageBytes = 16384;
inline constexpr std::size_t kMaxFieldBytes = 4096;
std::string_view level_name(Level level);  // right-aligned in five characters

// `text` with line feed, carriage return and tab written as \n, \r, \t, every other control
// character (and DEL) as \u{hex}, and each character of `also_escaped` preceded by a backslash.
std::string escape_control_characters(std::string_view text, std::string_view also_escaped = {});

// `text` escaped as above; when longer than `max_bytes`, cut on a UTF-8 character boundary and
// followed by "... [N more bytes]".
std::string loggable_text(std::string_view text, std::size_t max_bytes);

// Collects events for tests, in order, from every thread, while it lives. Takes precedence over
// the process-wide sink and records every level.
class CaptureLogs {
 public:
  CaptureLogs();
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  std::vector<Event> events() const;
  std::vector<std::string> lines() const;      // format_line of each event, without the time prefix
  bool contains(std::string_view text) const;  // in any formatted line

 private:
  std::shared_ptr<class CaptureSink> sink_;
};

}  // namespace velmora::logging
