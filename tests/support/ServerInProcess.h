#pragma once
// A K7Tool server in the test's own process: the packet switch with its TCP and local-socket
// listeners and the server object with its port drivers, for end-to-end tests that talk to it
// as a client would.
#include "server/ComPortDriver.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace k7test {

// Listens on an ephemeral TCP port of `bind` (wire form, no UDP) and on the local socket
// `socketPath` (empty: the default one of the runtime folder); `drivers` makes the drivers of
// its ports. The server closes before the switch goes.
struct ServerInProcess {
  explicit ServerInProcess(std::uint32_t bind, const QString& socketPath = QString(),
                           ComPortDriverFactory drivers = MakeK7ComPortDriver) {
    NetSwitchOptions o;
    o.port = 0;
    o.bindAddress = bind;
    o.enableUdp = false;
    o.socketPath = socketPath;
    net = std::make_unique<CNetSwitch>(o);
    server = std::make_unique<CK7ToolServer>([this](IpcPacket p) { net->FromServerObject(std::move(p)); });
    server->SetDriverFactory(std::move(drivers));
    net->SetServerObject(server.get());
  }
  ~ServerInProcess() {
    server->Close();
    net.reset();
    server.reset();
  }
  std::unique_ptr<CNetSwitch> net;
  std::unique_ptr<CK7ToolServer> server;
};

}  // namespace k7test
