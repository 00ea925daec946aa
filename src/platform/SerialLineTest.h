#pragma once
// In-process test line: two endpoints joined by a crossed cable. Bytes written at one end are
// read at the other; one end's RTS is the other's CTS and its DTR the other's DSR. Unlike a
// pty it carries the modem lines, so the legacy byte handshake can run against a simulated
// device on another thread. It has no speed: pacing is the simulator's job.
#include "platform/SerialLine.h"

#include <memory>

namespace k7 {

class CTestLinePair {
 public:
  static std::shared_ptr<CTestLinePair> Create();

  // Opens one end (0 or 1). An end is exclusive: a second open of it fails with Busy until
  // the first is closed, as a real port would.
  std::unique_ptr<SerialLine> OpenEnd(int end, SerialOpenError* error = nullptr);

  // Settings last configured on an end (as "stty" would show them), and its open state.
  SerialSettings EndSettings(int end) const;
  bool IsEndOpen(int end) const;

  struct State;

 private:
  CTestLinePair();
  std::shared_ptr<State> m_state;
};

// Routes a device path to one end of a pair for as long as the object lives
// (OpenSerialLine(path) then opens that end). One route at a time.
class CScopedTestLineRoute {
 public:
  CScopedTestLineRoute(QString path, std::shared_ptr<CTestLinePair> pair, int end);
  ~CScopedTestLineRoute();
  CScopedTestLineRoute(const CScopedTestLineRoute&) = delete;
  CScopedTestLineRoute& operator=(const CScopedTestLineRoute&) = delete;
};

}  // namespace k7
