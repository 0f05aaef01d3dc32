/*
 * Supplies the Windows wording of the help texts; the strings fill PlatformTexts by position, so
 * their order must follow its fields.
 */
#include "main/platform_texts.h"

namespace velmora::main {

PlatformTexts platform_texts() {
  return {
      "Configuration: /etc/velmora-agent/conf/velmoraagent.yml\n"
      "Logs:          /var/log/ulvax/velmora-agent/\n"
      "State:         /opt/velmora-agent/deployment-root/",
      "Install the agent as a Windows service",
      "Uninstall the agent Windows service",
      "Internal: run as a Windows service (invoked by SCM)",
  };
}

}  // namespace velmora::main
