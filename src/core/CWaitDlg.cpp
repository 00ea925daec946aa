/*
 * Builds two modeless dialogs that show themselves in their constructors and stay until their
 * owner removes them. CWaitDlg inserts itself into the chain of status targets, so texts reach its
 * event() first and travel on from there to the target before it. WaitDlg has no part in that
 * chain: it turns the button and reject() into a single abort notice.
 */
#include "core/CWaitDlg.h"

#include "core/K7StatusBar.h"
#include "core/K7Strings.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr unsigned kIdsTransferText = 64965;
constexpr unsigned kIdsStandBy = 64966;
constexpr unsigned kIdsPleaseWait = 64967;
constexpr unsigned kIdsAbort = 64969;

Qt::WindowFlags NoCloseFlags() {
  return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
}
}  // namespace

// ---- CWaitDlg ----------------------------------------------------------------------------------

CWaitDlg::CWaitDlg(QWidget* parent) : QDialog(parent, NoCloseFlags()) {
  setObjectName(QStringLiteral("dialog3002"));
  setWindowTitle(LoadK7String(kIdsStandBy));
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(LoadK7String(kIdsTransferText), this);
  text->setWordWrap(true);
  layout->addWidget(text);
  m_line = new QLabel(this);
  m_line->setObjectName(QStringLiteral("static1016"));
  m_line->setMinimumWidth(320);
  m_line->setFrameShape(QFrame::StyledPanel);
  layout->addWidget(m_line);
  m_lineTimer = new QTimer(this);
  m_lineTimer->setSingleShot(true);
  connect(m_lineTimer, &QTimer::timeout, m_line, &QLabel::clear);
  // Done once m_line and its timer exist, since event() uses both.
  m_previous = PushStatusTarget(this);
  show();
}

CWaitDlg::~CWaitDlg() {
  PopStatusTarget(this, m_previous);
  ForgetStatusTarget(this);
}

QString CWaitDlg::StatusLine() const { return m_line->text(); }

bool CWaitDlg::event(QEvent* e) {
  if (e->type() == CStatusTextEvent::EventType()) {
    auto* s = static_cast<CStatusTextEvent*>(e);
    // A new event is posted because Qt owns and deletes the one being delivered. It keeps the
    // original sending time, so the delay here does not alter the time a later target sees. The
    // QPointer turns null if the previous target is destroyed first, and the text then stops here.
    if (m_previous)
      QCoreApplication::postEvent(m_previous, new CStatusTextEvent(s->kind, s->flags, s->text, s->sentMs));
    if (s->text.isNull()) {
      m_line->clear();
    } else if (s->flags != 0) {
      m_line->setText(s->text);
      // Restarts the count, so the line empties two seconds after the latest text.
      m_lineTimer->start(kLineShowMs);
    }
    return true;
  }
  return QDialog::event(e);
}

void CWaitDlg::keyPressEvent(QKeyEvent* e) { e->accept(); }  // keys do nothing

void CWaitDlg::closeEvent(QCloseEvent* e) { e->ignore(); }

// ---- WaitDlg -----------------------------------------------------------------------------------

WaitDlg::WaitDlg(QWidget* parent, unsigned textId) : QDialog(parent, NoCloseFlags()) {
  setObjectName(QStringLiteral("dialog1147"));
  setWindowTitle(LoadK7String(kIdsPleaseWait));
  auto* layout = new QVBoxLayout(this);
  m_text = new QLabel(LoadK7String(textId), this);
  m_text->setObjectName(QStringLiteral("static1616"));
  m_text->setAlignment(Qt::AlignCenter);
  m_text->setMinimumWidth(280);
  layout->addWidget(m_text);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);
  m_abort = new QPushButton(LoadK7String(kIdsAbort), this);
  m_abort->setObjectName(QStringLiteral("button3"));
  m_abort->setDefault(true);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(m_abort);
  row->addStretch();
  layout->addLayout(row);
  connect(m_abort, &QPushButton::clicked, this, &WaitDlg::OnAbort);
  setModal(false);
  show();
}

QString WaitDlg::Text() const { return m_text->text(); }

void WaitDlg::OnAbort() {
  if (m_bAbort) return;
  // Set before the signal, so a slot that calls IsAborted() already sees true; the test above
  // keeps a second click or Esc from emitting again.
  m_bAbort = true;
  m_abort->setEnabled(false);
  Q_EMIT Aborted();
}

// QDialog::reject() is not called, because it would hide the dialog while the owner is still
// polling.
void WaitDlg::reject() { OnAbort(); }
