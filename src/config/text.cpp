/*
 * Quotes a value for messages, leaving the escaping to the logging helper.
 */
#include "config/text.h"

#include "logging/log.h"

namespace velmora::config {

std::string quote_escaped(std::string_view text) {
  return "\"" + logging::escape_control_characters(text, "\"\\") + "\"";
}

}  // namespace velmora::config
