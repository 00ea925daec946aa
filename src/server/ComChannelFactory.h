#pragma once
// The program's ComChannels: each drives a CRemoteComPort of the process's client object.
#include "devicecomm/ComChannel.h"

#include <cstdint>
#include <memory>

// A channel for COM `com` of the server at `server` (IPv4 in network order, 0xFFFFFFFF this
// PC's server) listening on `serverPort`; its worker is running. This PC's server is reached
// through the local connection with serverPort 0; its title then shows `titlePort`, the TCP
// port that server listens on (0: unknown, the title shows 0).
std::unique_ptr<ComChannel> CreateComChannel(std::uint32_t server, std::uint16_t serverPort, std::uint32_t com,
                                             QObject* parent = nullptr, std::uint16_t titlePort = 0);
