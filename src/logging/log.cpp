/*
 * Routes log events from any thread to one destination and renders them as text lines. `log` first
 * compares the level with an atomic threshold, then picks the capture or the sink under the
 * registry mutex, and writes to it after the mutex is released. Whatever changes the sink or the
 * capture recomputes that threshold before unlocking. The spans attached to an event come from a
 * stack private to the logging thread, which `SpanScope` can swap for one captured elsewhere.
 */
#include "logging/log.h"

#include <atomic>
#include <mutex>

#include "system/local_time.h"

namespace velmora::logging {
namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Sink> capture;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Levels ordered from most verbose (Trace) to least (Error); an event passes when its level is
// at or above the threshold. Read without the lock so that filtered events cost one load.
std::atomic<int> g_threshold{static_cast<int>(Level::Error) + 1};

int rank(Level l) {
  return static_cast<int>(l);
}

// The caller holds `r.mu`. With neither sink nor capture the threshold is 5, one above Error (4),
// so nothing passes; a sink at Info gives 2; a capture lowers it to Trace (0) whatever the sink's
// level is.
void recompute_threshold_locked(Registry& r, Level sink_level) {
  int t = static_cast<int>(Level::Error) + 1;
  if (r.sink)
    t = rank(sink_level);
  if (r.capture)
    t = rank(Level::Trace);
  // Relaxed order is enough because the threshold guards no other data: `log` looks up its target
  // again under the mutex.
  g_threshold.store(t, std::memory_order_relaxed);
}

// Guarded by the registry mutex. Kept apart from the threshold, which a capture lowers, so that
// the sink's own level can be restored when the capture ends.
Level g_sink_level = Level::Info;

// The spans of this thread live on the heap behind a plain pointer, released whenever the stack
// empties, so a thread ends with nothing to destroy: the Windows build's emulated thread-local
// storage may free a thread's storage before it runs the destructors of its thread_local objects,
// which then freed whatever the memory had become. A thread that ends has closed its spans.
thread_local SpanStack* t_spans = nullptr;

const SpanStack& spans() {
  static const SpanStack none;
  return t_spans != nullptr ? *t_spans : none;
}

// Replaces the thread's whole stack. An empty one frees the heap object, which keeps `t_spans`
// null whenever no span is open.
void set_spans(SpanStack spans) {
  if (spans.empty()) {
    delete t_spans;
    t_spans = nullptr;
  } else if (t_spans != nullptr) {
    *t_spans = std::move(spans);
  } else {
    t_spans = new SpanStack(std::move(spans));
  }
}

SpanStack take_spans() {
  if (t_spans == nullptr)
    return {};
  SpanStack taken = std::move(*t_spans);
  // The moved-from vector is still allocated; this deletes it and resets the pointer.
  set_spans({});
  return taken;
}

void append_fields(std::string& out, const Fields& fields) {
  for (const Field& f : fields) {
    out += ' ';
    out += loggable_text(f.name, kMaxFieldBytes);
    out += '=';
    out += loggable_text(f.value, kMaxFieldBytes);
  }
}

}  // namespace

class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

bool install_sink(std::shared_ptr<Sink> sink, Level most_verbose) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.sink)
    return false;
  r.sink = std::move(sink);
  g_sink_level = most_verbose;
  recompute_threshold_locked(r, g_sink_level);
  return true;
}

void remove_sink() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sink.reset();
  recompute_threshold_locked(r, g_sink_level);
}

bool enabled(Level level) {
  return rank(level) >= g_threshold.load(std::memory_order_relaxed);
}

void log(Level level, std::string_view message, Fields fields) {
  if (!enabled(level))
    return;
  // The shared pointer keeps the target alive if another thread removes it while `write` runs
  // outside the lock.
  std::shared_ptr<Sink> target;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // A capture gets the event instead of the sink, not in addition to it. The sink's level is
    // compared again below because a capture that has just ended may have let a more verbose event
    // past the first check.
    if (r.capture) {
      target = r.capture;
    } else if (r.sink && rank(level) >= rank(g_sink_level)) {
      target = r.sink;
    }
  }
  if (!target)
    return;
  Event event{std::chrono::system_clock::now(), level, std::string(message), std::move(fields),
              spans()};
  target->write(event);
}

Span::Span(std::string name, Fields fields) {
  if (t_spans == nullptr)
    t_spans = new SpanStack();
  t_spans->push_back(SpanRecord{std::move(name), std::move(fields)});
}

Span::~Span() {
  if (t_spans == nullptr)
    return;
  t_spans->pop_back();
  if (t_spans->empty())
    set_spans({});
}

SpanStack current_spans() {
  return spans();
}

// Spans opened inside the scope must close before it does, since the destructor puts the saved
// stack back as a whole.
SpanScope::SpanScope(SpanStack spans) : saved_(take_spans()) {
  set_spans(std::move(spans));
}

SpanScope::~SpanScope() {
  set_spans(std::move(saved_));
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string escape_control_characters(std::string_view text, std::string_view also_escaped) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Tested first, so a listed character gets its backslash even where a later branch would also
    // match. A backslash in the text passes unchanged unless it is listed.
    if (also_escaped.find(ch) != std::string_view::npos) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string loggable_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return escape_control_characters(text);
  }
  // With `max_bytes` 4 and "abc€" (6 bytes, the last character taking 3), byte 4 is a continuation
  // byte, so the cut moves back to 3 and the result is "abc... [3 more bytes]". The limit counts
  // bytes before escaping.
  std::size_t cut = max_bytes;
  // Back off continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return fmt::format("{}... [{} more bytes]", escape_control_characters(text.substr(0, cut)),
                     text.size() - cut);
}

std::string format_line(const Event& event) {
  const std::tm utc = system::to_utc_tm(event.time);
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {} ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, level_name(event.level));
  // A span `a` with x=1 around a span `b` gives "a{x=1}:b: " ahead of the message.
  if (!event.spans.empty()) {
    for (const SpanRecord& span : event.spans) {
      out += loggable_text(span.name, kMaxFieldBytes);
      if (!span.fields.empty()) {
        out += '{';
        std::string inner;
        append_fields(inner, span.fields);
        out.append(inner, 1);  // drop the separator before the first field
        out += '}';
      }
      out += ':';
    }
    out += ' ';
  }
  out += loggable_text(event.message, kMaxMessageBytes);
  append_fields(out, event.fields);
  out += '\n';
  return out;
}

CaptureLogs::CaptureLogs() : sink_(std::make_shared<CaptureSink>()) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.capture = sink_;
  recompute_threshold_locked(r, g_sink_level);
}

CaptureLogs::~CaptureLogs() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // A newer capture may have taken the slot; it stays installed when an older one is destroyed.
  if (r.capture == sink_)
    r.capture.reset();
  recompute_threshold_locked(r, g_sink_level);
}

std::vector<Event> CaptureLogs::events() const {
  return sink_->events();
}

std::vector<std::string> CaptureLogs::lines() const {
  std::vector<std::string> out;
  for (const Event& e : sink_->events()) {
    std::string line = format_line(e);
    line.erase(0, 20);  // "YYYY-MM-DD HH:MM:SS "
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

bool CaptureLogs::contains(std::string_view text) const {
  for (const std::string& line : lines()) {
    if (line.find(text) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace velmora::logging
