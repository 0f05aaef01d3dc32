// Fuzz target: the agent configuration file, read from disk as the agent reads it, plus the two
// text helpers behind it (leading-colon keys, byte sizes).
#include <string>

#include "config/agent_config.h"
#include "fuzz_target.h"

namespace config = velmora::config;
using velmora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::log_everything();
  const std::string_view text = velmora::fuzz::as_text(data, size);
  static_cast<void>(config::parse_byte_size(text));
  require(config::strip_symbol_keys(text).find('\r') == std::string::npos ||
              text.find('\r') != std::string_view::npos,
          "key rewriting adds no carriage return");
  const auto loaded =
      config::AgentConfig::from_file(velmora::fuzz::write_scratch("conf.yml", text));
  if (!loaded) {
    static_cast<void>(loaded.error().text());
    return 0;
  }
  require(loaded->kill_agent_max_wait_time_seconds <= config::kMaxKillAgentWaitSeconds,
          "the shutdown wait is capped");
  if (const auto& endpoint = loaded->deploy_control_endpoint) {
    require(endpoint->starts_with("https://") || endpoint->starts_with("http://"),
            "the commands endpoint is http or https");
  }
  return 0;
}
