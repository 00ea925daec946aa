#include "server/ComChannelFactory.h"

#include "server/RemoteComPort.h"

std::unique_ptr<ComChannel> CreateComChannel(std::uint32_t server, std::uint16_t serverPort, std::uint32_t com,
                                             QObject* parent, std::uint16_t titlePort) {
  // The channel's own address and port only name it; the remote port does the addressing.
  const std::uint16_t shown = serverPort == 0 && titlePort != 0 ? titlePort : serverPort;
  return std::make_unique<ComChannel>(server, shown, com,
                                      std::make_unique<CRemoteComPort>(server, serverPort, com), parent);
}
