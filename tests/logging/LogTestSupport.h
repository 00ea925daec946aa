#pragma once
// Helpers of the logging tests: the system's Python, a network namespace of the test's own,
// and the fake PLC (data/fake_plc.py).
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "k7sim/CK7SimDevice.h"
#include "logging/K7Automation.h"

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace logtest {

// The system's interpreter when there is one (a shim on PATH may start several programs per
// run); "" when Python is missing.
QString Python();

// Tests that make a client or the server connect to an address taken from settings run in a
// network namespace of their own with only loopback, so that no address (a byte-order mistake
// above all) can reach another machine. In the parent process this runs the current test again
// inside `unshare -n` and reports its result; it returns true only in that child.
enum class NetNamespaceRun { kInChild, kParentDone, kSkipped };
NetNamespaceRun RunInOwnNetNamespace(std::string* why);
#define K7_RUN_IN_OWN_NET_NAMESPACE()                                            \
  do {                                                                           \
    std::string why_;                                                            \
    switch (logtest::RunInOwnNetNamespace(&why_)) {                              \
      case logtest::NetNamespaceRun::kInChild: break;                            \
      case logtest::NetNamespaceRun::kSkipped: GTEST_SKIP() << why_;             \
      case logtest::NetNamespaceRun::kParentDone: return;                        \
    }                                                                            \
  } while (0)

// Polls the condition every 10 ms until it holds or the time is up.
template <class F>
bool WaitFor(F cond, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The module's start and stop are queued and return at once; a test waits for the outcome.
inline bool RegisterAndWait(CK7ToolModule& module, const QString& busAddress) {
  auto owned = std::make_shared<std::promise<bool>>();
  std::future<bool> result = owned->get_future();
  module.RegisterAutomationServer(busAddress, [owned](bool ok) { owned->set_value(ok); });
  return result.wait_for(std::chrono::seconds(60)) == std::future_status::ready && result.get();
}
inline bool RevokeAndWait(CK7ToolModule& module) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  module.RevokeAutomationServer([done] { done->set_value(); });
  return result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// Leaves one part in use on a simulated controller (the caller holds its lock): every group's
// presence bytes cleared, then part `part` of group `group` marked present, made a valid part
// (kind 12) whose seam end does not end the log unit and whose part and group come from the
// seam event. Returns that part's record.
k7sim::Block& UseOnlyOnePart(k7sim::CK7SimDevice& device, int group, int part);

// A 12-byte telegram a Rududori2 controller pushes: letter, eight bytes, 16-bit sum, ';'.
QByteArray PushedTelegram(char letter, const uint8_t (&body)[8]);
// The seam event telegram ('L'): part byte, program byte, event, extra byte, then the clock in
// seconds (little-endian).
QByteArray SeamEventTelegram(uint8_t partByte, uint8_t programByte, uint8_t event, uint8_t extra, uint32_t clock);

// Telegrams a simulated controller pushes while the PC is logged on, in the order the test
// pushes them; Source() is the simulator's push source (it runs on the simulator's thread).
class CPushQueue {
 public:
  void Push(const QByteArray& telegram);
  std::function<QByteArray()> Source();
  bool Empty();  // every pushed telegram was taken

 private:
  std::mutex m_lock;
  std::deque<QByteArray> m_items;
};

class CFakePlc {
 public:
  // Starts the fake PLC in the mode; false (with a test failure) when it does not come up.
  bool Start(const QString& mode, const QString& pattern = QStringLiteral("PN#"));
  ~CFakePlc();
  uint16_t FetchPort() const { return m_fetchPort; }
  uint16_t WritePort() const { return m_writePort; }
  // The requests the PLC received so far, in order.
  std::vector<QJsonObject> Journal() const;

 private:
  QTemporaryDir m_dir;
  QProcess m_process;
  uint16_t m_fetchPort = 0;
  uint16_t m_writePort = 0;
};

}  // namespace logtest
