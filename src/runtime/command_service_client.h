// The commands-service operations the command processor and crash recovery use. The agent's
// commands client implements them; tests substitute their own.
#pragma once

#include "ulvax_clients/velmora_command_client.h"

namespace velmora::runtime {

using ulvax_clients::AckStatus;
using ulvax_clients::CommandServiceClient;
using ulvax_clients::DeploymentSpecification;
using ulvax_clients::HostCommand;
using ulvax_clients::VelmoraClientError;

}  // namespace velmora::runtime
