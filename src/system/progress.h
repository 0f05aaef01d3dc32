// How far the long steps of a deployment have come, for whoever shows it (the live status line
// of a local deployment on a terminal).
//
// The step reports on its own thread; a listener installed on that thread hears every report,
// and without one a report costs a thread-local read. Reports say where the step stands, never
// why: they carry no paths or texts beyond a script's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::system {

enum class ProgressUnit {
  Bytes,    // a download: bytes received of the size, when the size is known
  Entries,  // an unpack: archive entries written
  Files,    // an install: files copied of all the files the install copies
  Seconds,  // a hook script has started: `total` is its time-out, `subject` its name
};

struct Progress {
  ProgressUnit unit;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  std::string_view subject;
};

class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void progress(const Progress& report) = 0;
};

// Installs a listener for the reports of the calling thread while this object lives; the
// previous one (if any) is back afterwards.
class ListenToProgress {
 public:
  explicit ListenToProgress(ProgressListener& listener);
  ListenToProgress(const ListenToProgress&) = delete;
  ListenToProgress& operator=(const ListenToProgress&) = delete;
  ~ListenToProgress();

 private:
  ProgressListener* previous_;
};

// Tells the calling thread's listener, if any.
void report_progress(const Progress& report);

}  // namespace velmora::system
