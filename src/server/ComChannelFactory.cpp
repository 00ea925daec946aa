#include "server/ComChannelFactory.h"

#include "server/RemoteComPort.h"

std::unique_ptr<ComChannel> CreateComChannel(std::uint32_t server, std::uint16_t serverPort, std::uint32_t com,
                                             QObject* parent) {
  return std::make_unique<ComChannel>(server, serverPort, com,
                                      std::make_unique<CRemoteComPort>(server, serverPort, com), parent);
}
