#pragma once
// Runs the packet switch in the foreground until SIGTERM or SIGINT: the server side of
// "K7Tool /SERVICE" for this layer. Prints one readiness line on stdout once the local socket
// and the TCP/UDP port listen:
//     K7Tool server listening on port <port>
// Returns the process exit code (1 when the switch could not listen locally).
#include "server/K7ToolNet.h"

#include <functional>

// `attach` (when given) runs once the switch exists, before the readiness line: the place to
// attach a server object or a job list.
int RunNetSwitchServer(const NetSwitchOptions& options, const std::function<void(CNetSwitch*)>& attach = {});
