// Debug lines of the installer. The command builder and the installer write one per file they
// touch, so the text is formatted only when debug logging is on.
#pragma once

#include <utility>

#include <fmt/format.h>

#include "logging/log.h"

namespace velmora::installer {

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  if (logging::enabled(logging::Level::Debug)) {
    logging::debug(fmt::format(format, std::forward<Args>(args)...));
  }
}

}  // namespace velmora::installer
