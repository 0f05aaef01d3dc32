#include "host_command/command_dispatcher.h"
