#pragma once
// The keylock procedure before a firmware update of a controller on another PC's server: the
// user proves to stand at the controller by closing its keylock and opening it again. While it
// runs the main window is disabled under the wait cursor and a worker (CKeylockProbe) reads
// the controller's keylock over a direct remote port; while the keylock is open the wait
// dialog asks "Close the Keylock on the K7!", then "Open the Keylock on the K7!" until it is
// open. The outcome reaches the callback only after the direct port is closed again, so that
// nothing queued afterwards meets it still open.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>

class CKeylockProbe;
class CWaitDisableMainWnd;
class QWidget;
class WaitDlg;

class CKeylockWait : public QObject {
  Q_OBJECT

 public:
  static constexpr unsigned kIdsCloseKeylock = 63055;
  static constexpr unsigned kIdsOpenKeylock = 63056;

  enum class Outcome {
    Passed,   // closed and opened again
    Aborted,  // the user pressed Abort in the wait dialog
    Failed,   // the port did not open or a read failed
  };
  // comResult: the remote port's last ComResult when Failed.
  using Done = std::function<void(Outcome outcome, unsigned comResult)>;

  // server: IPv4 address in network order, port: its TCP port; kind: the port's protocol kind.
  // The wait dialogs are centred over `over` (may be null).
  CKeylockWait(std::uint32_t server, std::uint16_t port, std::uint32_t com, int kind, QWidget* over, Done done,
               QObject* parent = nullptr);
  // Going away early stops the worker and waits for it; the callback is not called then.
  ~CKeylockWait() override;

  // Disables the main window and starts reading; false (and nothing disabled) when the worker
  // cannot start.
  bool Start();
  bool IsRunning() const;
  // The wait dialog shown now; null while none is.
  WaitDlg* Dialog() const;

 private:
  enum class Phase { FirstRead, WaitClose, WaitOpen, Ending };
  void OnReading(bool closed);
  void OnFinished(bool failed, unsigned comResult);
  void ShowWait(unsigned textId);
  void End(Outcome outcome);

  std::uint32_t m_server;
  std::uint16_t m_port;
  std::uint32_t m_com;
  int m_kind;
  QPointer<QWidget> m_over;
  Done m_done;
  Phase m_phase = Phase::FirstRead;
  Outcome m_outcome = Outcome::Failed;
  std::unique_ptr<CKeylockProbe> m_probe;
  std::unique_ptr<CWaitDisableMainWnd> m_disable;
  std::unique_ptr<WaitDlg> m_dialog;
};
