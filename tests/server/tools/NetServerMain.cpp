// A server process for the tests: the packet switch with its local requests.
//   k7_test_netserver [--port N] [--bind A.B.C.D] [--jobs N] [--user NAME] [--allow HOSTS]
// Port 0 (the default) lets the system pick a free port; the readiness line names it.
// --jobs gives the switch an in-memory list of N log jobs whose switching always succeeds, so
// that a test can tell a refused switching request (answer 0) from a granted one (answer 1).
// --user (started as root) runs the server as that account, as under its systemd unit.
// --allow sets the hosts that may talk to it ("Network"/"AllowedHosts"; default every host).
#include "server/NetServerRun.h"
#include "server/NetSockets.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

class CMemoryJobList : public ILogJobList {
 public:
  explicit CMemoryJobList(int jobs) : m_included(size_t(jobs), false) {}
  bool IsLoggingOn() const override { return m_on; }
  bool StartLoggingAsync() override { return m_on = true; }
  bool StopLoggingAsync() override {
    m_on = false;
    return true;
  }
  int JobCount() const override { return int(m_included.size()); }
  QByteArray JobName(int index) const override { return "Job " + QByteArray::number(index + 1); }
  bool JobIncluded(int index) const override {
    std::lock_guard l(m_lock);
    return m_included[size_t(index)];
  }
  bool SetJobIncluded(int index, bool on) override {
    std::lock_guard l(m_lock);
    m_included[size_t(index)] = on;
    return true;
  }
  // JOBINCLUDE (u32 handle = index + 1, u8 flag): switches the job, answers the flag kept.
  bool HandleLogConfigRequest(const IpcPacket& request, QByteArray* answer) override {
    const QByteArray& p = request.payload;
    if (request.header.packetId != PACKET_ID_JOBINCLUDE || p.size() != 5) return false;
    const uint32_t handle = uint8_t(p[0]) | uint32_t(uint8_t(p[1])) << 8;
    if (handle < 1 || handle > m_included.size()) return false;
    *answer = p;
    (*answer)[4] = char(SetJobIncluded(int(handle - 1), p[4] != 0));
    return true;
  }

 private:
  std::atomic<bool> m_on{false};
  mutable std::mutex m_lock;
  std::vector<bool> m_included;
};

}  // namespace

int main(int argc, char** argv) {
  NetSwitchOptions o;
  o.port = 0;
  int jobs = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) o.port = uint16_t(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--bind")) o.bindAddress = WireAddressFromText(argv[i + 1]);
    if (!std::strcmp(argv[i], "--jobs")) jobs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--allow")) o.allowedHosts = QString::fromLatin1(argv[i + 1]);
    if (!std::strcmp(argv[i], "--user")) {
      const passwd* pw = ::getpwnam(argv[i + 1]);
      if (!pw || ::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
          ::setuid(pw->pw_uid) != 0) {
        std::fprintf(stderr, "cannot run as %s\n", argv[i + 1]);
        return 1;
      }
    }
  }
  CMemoryJobList list(jobs > 0 ? jobs : 0);
  return RunNetSwitchServer(o, [&](CNetSwitch* sw) {
    if (jobs >= 0) sw->SetLogJobList(&list);
  });
}
