#include "lifecycle_event/live_scripts.h"

#include <mutex>
#include <set>
#include <utility>

#include "lifecycle_event/process_ops.h"

namespace velmora::lifecycle_event {
namespace {

struct Registry {
  std::mutex mu;
  std::set<std::uint32_t> pids;
  bool terminated = false;
};

// Never destroyed: command threads may still end their scripts while the process exits.
Registry& registry() {
  static auto* const instance = new Registry();
  return *instance;
}

}  // namespace

void terminate_all_scripts() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.terminated = true;
  for (std::uint32_t pid : r.pids) {
    force_kill_process_group(pid);
  }
}

LiveScript::LiveScript(std::uint32_t pid) : pid_(pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.pids.insert(pid);
  if (r.terminated) {
    force_kill_process_group(pid);
  }
}

LiveScript::LiveScript(LiveScript&& other) noexcept
    : pid_(std::exchange(other.pid_, std::nullopt)) {}

LiveScript::~LiveScript() {
  end();
}

void LiveScript::end() {
  if (!pid_) {
    return;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.pids.erase(*pid_);
  pid_.reset();
}

}  // namespace velmora::lifecycle_event
