#include "views/KeylockWait.h"

#include "core/CWaitDlg.h"
#include "core/K7StatusBar.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComResult.h"
#include "devicetree/KeylockProbe.h"

#include <QWidget>

CKeylockWait::CKeylockWait(std::uint32_t server, std::uint16_t port, std::uint32_t com, int kind, QWidget* over,
                           Done done, QObject* parent)
    : QObject(parent),
      m_server(server),
      m_port(port),
      m_com(com),
      m_kind(kind),
      m_over(over),
      m_done(std::move(done)),
      m_probe(std::make_unique<CKeylockProbe>([this](bool closed) { OnReading(closed); },
                                              [this](bool failed, unsigned result) { OnFinished(failed, result); })) {}

CKeylockWait::~CKeylockWait() {
  m_dialog.reset();
  m_probe.reset();  // joins the worker, which closes the remote port
  m_disable.reset();
}

bool CKeylockWait::Start() {
  if (m_probe->IsRunning()) return false;
  m_phase = Phase::FirstRead;
  m_outcome = Outcome::Failed;
  if (!m_probe->Start(m_server, m_port, m_com, m_kind)) return false;
  m_disable = std::make_unique<CWaitDisableMainWnd>();
  return true;
}

bool CKeylockWait::IsRunning() const { return m_probe->IsRunning(); }

WaitDlg* CKeylockWait::Dialog() const { return m_dialog.get(); }

void CKeylockWait::ShowWait(unsigned textId) {
  m_dialog.reset();
  // No owner: the main window is disabled, and a disabled owner would disable its dialog too.
  m_dialog = std::make_unique<WaitDlg>(nullptr, textId);
  if (m_over) {
    const QRect frame = m_over->window()->frameGeometry();
    m_dialog->move(frame.center() - m_dialog->rect().center());
  }
  connect(m_dialog.get(), &WaitDlg::Aborted, this, [this] { End(Outcome::Aborted); });
}

void CKeylockWait::OnReading(bool closed) {
  switch (m_phase) {
    case Phase::FirstRead:
    case Phase::WaitClose:
      if (!closed) {
        if (m_phase == Phase::FirstRead) {
          m_phase = Phase::WaitClose;
          ShowWait(kIdsCloseKeylock);
        }
        return;
      }
      m_phase = Phase::WaitOpen;
      ShowWait(kIdsOpenKeylock);
      return;
    case Phase::WaitOpen:
      if (!closed) End(Outcome::Passed);
      return;
    case Phase::Ending:
      return;
  }
}

void CKeylockWait::End(Outcome outcome) {
  if (m_phase == Phase::Ending) return;
  m_phase = Phase::Ending;
  m_outcome = outcome;
  // The dialog goes at once; the main window stays disabled until the port is closed.
  if (m_dialog) {
    m_dialog->hide();
    m_dialog.release()->deleteLater();  // End may run inside the dialog's own signal
  }
  m_probe->Stop();
}

void CKeylockWait::OnFinished(bool failed, unsigned comResult) {
  if (m_phase != Phase::Ending) {
    // The worker ended by itself: the port did not open or a read failed.
    (void)failed;
    m_outcome = Outcome::Failed;
    m_phase = Phase::Ending;
    StatusBarErrorFlashText(0, QStringLiteral("%s:%u COM%u: %s"), IpAddressToText(m_server), unsigned(m_port),
                            unsigned(m_com), ComResultText(comResult));
  }
  if (m_dialog) {
    m_dialog->hide();
    m_dialog.release()->deleteLater();
  }
  m_disable.reset();
  if (m_done) m_done(m_outcome, m_outcome == Outcome::Failed ? comResult : 0);
}
