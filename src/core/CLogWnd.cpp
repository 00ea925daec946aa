/*
 * Shows the log as list rows that are read from CLogFile when needed. The window registers itself
 * with the log on construction and takes itself off on destruction. In between, a change to the
 * log arrives as a posted event, and the window then updates its scroll bars and fetches the
 * visible rows again.
 */
#include "core/CLogWnd.h"

#include "core/K7AppLog.h"
#include "core/K7AppServices.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7StatusBar.h"

#include <QKeyEvent>

namespace {
constexpr unsigned kIdsHeader = 63050;        // "Date\tTime\tUser\tType\tMessage"
constexpr unsigned kIdsReadOnly = 62045;      // "K7Tool is in read only mode!"
constexpr unsigned kIdsConfirmClear = 64960;  // "Delete all entries of the application log?"
}  // namespace

CLogWnd::CLogWnd(QWidget* parent, CLogFile* log) : CListWnd(parent), m_log(log ? log : &K7AppLog()) {
  setObjectName(QStringLiteral("logwnd"));
  // Registered before the first fetch, so an entry written in between still posts an event.
  m_log->SetLogWindow(this);
  FetchVisibleLines(true);
}

CLogWnd::~CLogWnd() { m_log->SetLogWindow(nullptr); }

QString CLogWnd::GetHeaderText() { return LoadK7String(kIdsHeader); }

int CLogWnd::GetLineCount() { return int(m_log->GetLineCount()); }

bool CLogWnd::GetLines(int first, int count, QStringList& rows) {
  // Negative values are refused before the cast, which would turn -1 into 4294967295.
  if (first < 0 || !m_log->SeekLine(uint32_t(first))) return false;
  for (int i = 0; i < count; ++i) {
    QString line;
    // When the log ends early, the rows already read stay in `rows`.
    if (!m_log->ReadLine(line)) return false;
    qsizetype n = line.size();
    while (n > 0 && line[n - 1].unicode() < 32) --n;  // line end and trailing TABs
    line.truncate(n);
    rows.append(line);
  }
  return true;
}

bool CLogWnd::Reload() {
  m_log->Clear();
  return CListWnd::Reload();
}

bool CLogWnd::ConfirmClear() {
  // Emptying the log loses its history: refused in read-only mode, and asked every time.
  if (GetReadOnlyMode()) {
    StatusBarErrorFlash(0, kIdsReadOnly);
    return false;
  }
  return AppMessageBoxRes(this, kIdsConfirmClear, kMbYesNo | kMbIconQuestion) == kIdYes;
}

bool CLogWnd::event(QEvent* e) {
  if (e->type() == CLogFile::LogChangedEvent()) {
    UpdateScrollBars();
    FetchVisibleLines(true);
    return true;
  }
  // F1 is consumed even when no manual opener is set.
  if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_F1) {
    if (const auto& open = K7AppServices().openManualSection) open(QStringLiteral("3.6"));
    return true;
  }
  return CListWnd::event(e);
}
