// A server process for the tests: the packet switch with its local requests.
//   k7_test_netserver [--port N] [--bind A.B.C.D]
// Port 0 (the default) lets the system pick a free port; the readiness line names it.
#include "server/NetServerRun.h"
#include "server/NetSockets.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  NetSwitchOptions o;
  o.port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) o.port = uint16_t(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--bind")) o.bindAddress = WireAddressFromText(argv[i + 1]);
  }
  return RunNetSwitchServer(o);
}
