/*
 * Keeps one current listener per thread. Each guard saves the pointer it replaces and puts it
 * back, so nested guards must end in reverse order on their own thread.
 */
#include "system/progress.h"

namespace velmora::system {
namespace {

thread_local ProgressListener* current_listener = nullptr;

}  // namespace

ListenToProgress::ListenToProgress(ProgressListener& listener) : previous_(current_listener) {
  current_listener = &listener;
}

ListenToProgress::~ListenToProgress() {
  current_listener = previous_;
}

void report_progress(const Progress& report) {
  if (current_listener != nullptr)
    current_listener->progress(report);
}

}  // namespace velmora::system
