#pragma once
// What the log option dialogs share: the edit right of the server's log configuration (one
// LogCfgToken for the dialogs of one session), the requests that run off the GUI thread one
// sequence at a time, and the pictures of the server's jobs those requests read.
//
// A dialog never waits for the server: CLogCfgRunner runs a request on a worker thread and
// hands its result back as a queued call, while the dialog shows that it is busy (controls
// disabled, wait cursor, a hint line) instead of freezing.
#include "core/K7OffGuiCall.h"
#include "logging/CFetchWriteClient.h"
#include "logging/LogConfigClient.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CK7ToolClient;
class QLabel;
class QPushButton;
class QWidget;

// One job as the server holds it.
struct LogJobInfo {
  uint32_t index = 0;
  uint32_t handle = 0;
  QString name;
  bool included = true;
  QString folder, spec;
  bool separateSeams = false;
  SpsSettings sps;
  struct Host {
    uint32_t address = 0;  // network order; 0xFFFFFFFF this PC's server
    uint16_t port = 0;
    ComPortBits selected{};
    ComPortBits available{};
  };
  std::vector<Host> hosts;
};

struct LogCfgSnapshot {
  bool answered = false;  // false: the server did not answer (the pictures are empty)
  bool logging = false;
  std::vector<LogJobInfo> jobs;
};

// Reads the whole list, with each host's selected ports.
LogCfgSnapshot ReadLogConfig(LogCfgToken& token);
// Reads one job; with `available`, each host's available ports as well (asked of its server).
std::optional<LogJobInfo> ReadLogJob(LogCfgToken& token, uint32_t handle, bool available);

// "%s:%d" of a host: "localhost" for this PC's server, else the dotted address.
QString LogHostText(uint32_t address, uint16_t port);
inline bool HasComPort(const ComPortBits& set, int com) { return (set[size_t(com / 8)] >> (com % 8)) & 1; }
inline void SetComPort(ComPortBits& set, int com, bool on) {
  if (on)
    set[size_t(com / 8)] |= uint8_t(1u << (com % 8));
  else
    set[size_t(com / 8)] &= uint8_t(~(1u << (com % 8)));
}

class CLogCfgSession {
 public:
  // Asks for the edit right; blocks up to the request's time-out: worker threads only.
  explicit CLogCfgSession(std::shared_ptr<CK7ToolClient> client);
  // Gives the right back (without waiting); run it off the GUI thread too.
  ~CLogCfgSession();
  bool IsHeld() const { return m_token && m_token->IsHeld(); }
  std::shared_ptr<CK7ToolClient> Client() const { return m_client; }

  // Runs `work` with the token, one caller at a time (a request sequence is never mixed with
  // another one of the same session).
  template <class F>
  auto With(F work) {
    std::lock_guard lock(m_mutex);
    return work(*m_token);
  }

 private:
  std::shared_ptr<CK7ToolClient> m_client;
  std::unique_ptr<LogCfgToken> m_token;
  std::mutex m_mutex;
};

// Runs a dialog's requests off the GUI thread and shows the dialog busy while any runs.
class CLogCfgRunner {
 public:
  CLogCfgRunner(QWidget* owner, std::shared_ptr<CLogCfgSession> session);
  ~CLogCfgRunner();
  // `busyChanged` is called on the GUI thread when the first request starts and when the last
  // one ended (to disable and enable the controls); the hint shows what runs.
  void Attach(QLabel* hint, std::function<void(bool busy)> busyChanged);

  template <class R>
  void Run(std::function<R(LogCfgToken&)> work, std::function<void(R)> done) {
    if (!m_session) return;  // a picture of the dialog: nothing to ask
    Begin();
    auto session = m_session;
    RunOffGuiThread<R>(
        // The session is let go on the worker, never by a thread object joined on the GUI
        // thread: its last hold gives the edit right back.
        m_live,
        [session, work = std::move(work)]() mutable {
          const auto held = std::move(session);
          return held->With(work);
        },
        [this, done = std::move(done)](R result) {
          End();
          if (done) done(std::move(result));
        });
  }
  bool Busy() const { return m_pending > 0; }
  const std::shared_ptr<CLogCfgSession>& Session() const { return m_session; }
  // Shows a line in the hint (empty: the idle text).
  void SetHint(const QString& text);

 private:
  void Begin();
  void End();

  QPointer<QWidget> m_owner;
  QPointer<QLabel> m_hint;
  std::shared_ptr<CLogCfgSession> m_session;
  std::function<void(bool)> m_busyChanged;
  int m_pending = 0;
  QString m_idleHint;
  CLiveToken m_live;
};

// Labels and buttons of the log option dialogs, with their texts from the string table and
// named after their control ids ("label1066", "button1094"), as the tests find them.
QLabel* LogDlgLabel(unsigned textId, int control, QWidget* parent);
QPushButton* LogDlgButton(unsigned textId, int control, QWidget* parent);
