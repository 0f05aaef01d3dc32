#include "daemon/shutdown.h"

#include <mutex>
#include <utility>

#include "daemon/shutdown_cell.h"

namespace velmora::daemon {

ShutdownFlag::ShutdownFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

ShutdownFlag::ShutdownFlag(std::shared_ptr<std::atomic<bool>> shared) : flag_(std::move(shared)) {}

ShutdownFlag ShutdownFlag::from_arc(std::shared_ptr<std::atomic<bool>> shared) {
  return ShutdownFlag(std::move(shared));
}

void ShutdownFlag::set() const {
  flag_->store(true, std::memory_order_seq_cst);
}

bool ShutdownFlag::is_set() const {
  return flag_->load(std::memory_order_seq_cst);
}

namespace detail {

// The cell holds a raw pointer that a signal handler may read; the shared handle behind it is
// kept for the life of the process, so the pointer never dangles.
std::atomic<std::atomic<bool>*> g_shutdown_cell{nullptr};

std::mutex& registration_mutex() {
  static std::mutex mu;
  return mu;
}

void fill_shutdown_cell(const ShutdownFlag& flag) {
  static std::shared_ptr<std::atomic<bool>> keeper;
  keeper = flag.shared();
  g_shutdown_cell.store(keeper.get());
}

bool shutdown_cell_filled() {
  return g_shutdown_cell.load() != nullptr;
}

}  // namespace detail

bool ctrl_handler(std::uint32_t control_type) {
  switch (control_type) {
    case kCtrlCEvent:
    case kCtrlBreakEvent:
    case kCtrlCloseEvent:
    case kCtrlLogoffEvent:
    case kCtrlShutdownEvent:
      if (std::atomic<bool>* flag = detail::g_shutdown_cell.load(); flag != nullptr) {
        flag->store(true, std::memory_order_seq_cst);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace velmora::daemon
