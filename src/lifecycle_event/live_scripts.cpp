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

// Outside the registry, so that reading it needs no initialisation guard (a child between fork
// and exec must not take one).
// Written and read with the atomic built-ins only (see `scripts_terminated_flag`).
bool g_terminated = false;

thread_local ScriptGroupListener* current_listener = nullptr;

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
  __atomic_store_n(&g_terminated, true, __ATOMIC_SEQ_CST);
  for (std::uint32_t pid : r.pids) {
    force_kill_process_group(pid);
  }
}

const bool* scripts_terminated_flag() noexcept {
  return &g_terminated;
}

ListenToScriptGroups::ListenToScriptGroups(ScriptGroupListener& listener)
    : previous_(std::exchange(current_listener, &listener)) {}

ListenToScriptGroups::~ListenToScriptGroups() {
  current_listener = previous_;
}

LiveScript::LiveScript(std::uint32_t pid) : pid_(pid) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.pids.insert(pid);
    if (r.terminated) {
      force_kill_process_group(pid);
    }
  }
  if (current_listener != nullptr) {
    if (const auto record = process_group_record(pid)) {
      listener_ = current_listener;
      listener_->started(*record);
    }
  }
}

LiveScript::LiveScript(LiveScript&& other) noexcept
    : pid_(std::exchange(other.pid_, std::nullopt)) {
  if (auto* listener = std::exchange(other.listener_, nullptr)) {
    listener->ended();
  }
}

LiveScript::~LiveScript() {
  end();
}

void LiveScript::end() {
  if (auto* listener = std::exchange(listener_, nullptr)) {
    listener->ended();
  }
  if (!pid_) {
    return;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.pids.erase(*pid_);
  pid_.reset();
}

}  // namespace velmora::lifecycle_event
