/*
 * Connects the service table to the global client and the packet switch.
 */
#include "server/ServerServices.h"

#include "core/K7AppServices.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"

void RegisterServerServices() {
  CK7AppServices& s = K7AppServices();
  s.createClient = [] { return CreateGlobalClient() != nullptr; };
  s.deleteClient = [] { DestroyGlobalClient(); };
  s.setPro2Logging = [](bool on) {
    const auto client = GetGlobalClient();
    // 0 means either no client or a failed request.
    return client && client->SetPro2Logging(on) ? 1 : 0;
  };
  // Settings are read at each start, not at registration.
  s.startServer = [](quint16 port) { return CreateNetSwitch(NetSwitchOptionsFromSettings(port)); };
  s.stopServer = [] { DestroyNetSwitch(); };
}
