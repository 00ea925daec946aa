/*
 * Collects time-stamped texts in memory and serves them as rows to the base list window. The rows
 * and their running size change together under one mutex, because texts may arrive on another
 * thread while the list reads them for painting. A new text asks for a refresh only after the
 * mutex is released.
 */
#include "core/CK7LogWnd.h"

#include "core/CK7ToolApp.h"
#include "core/K7Strings.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QTabWidget>

#include <chrono>

namespace {
constexpr unsigned kIdsHeader = 61611;  // "Time\tMessage"
}

CK7LogWnd::CK7LogWnd(QWidget* parent)
    : CK7LogWnd(parent, QDateTime::currentDateTime(), SteadyMs()) {}

CK7LogWnd::CK7LogWnd(QWidget* parent, const QDateTime& start, qint64 startTick)
    : CListWnd(parent, false), m_start(start), m_startTick(startTick) {}

qint64 CK7LogWnd::SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString CK7LogWnd::FormatRow(const QString& text, qint64 tick) const {
  // Steady ticks keep rows in order even when the system clock is changed: with a start of
  // 12:00:00.000 at tick 5000, tick 6500 reads 12:00:01.500.
  const QDateTime t = m_start.addMSecs(tick - m_startTick).toLocalTime();
  return t.toString(QStringLiteral("HH:mm:ss.zzz")) + QLatin1Char('\t') + text;
}

void CK7LogWnd::AddLine(const QString& text, qint64 tick) {
  const QString row = FormatRow(text, tick);
  {
    QMutexLocker lock(&m_lock);
    m_rows.append(row);
    m_size += quint32(row.size());
    // Trimming goes 0x20000 characters below its trigger, so the costly erase at the front does
    // not run for every new row.
    if (m_size > kTrimAbove) {
      qsizetype drop = 0;
      while (drop < m_rows.size() && m_size > kTrimTo) m_size -= quint32(m_rows[drop++].size());
      m_rows.erase(m_rows.begin(), m_rows.begin() + drop);
    }
  }
  PostRefresh();  // the window is redrawn on its own thread
}

quint32 CK7LogWnd::RunningSize() const {
  QMutexLocker lock(&m_lock);
  return m_size;
}

QString CK7LogWnd::GetHeaderText() { return LoadK7String(kIdsHeader); }

bool CK7LogWnd::Reload() {
  {
    QMutexLocker lock(&m_lock);
    m_rows.clear();
    m_rows.squeeze();
    m_size = 0;  // the running size goes with the rows, or trimming would spin on nothing
  }
  // Runs after the mutex is released: it is not recursive, so a row query from the base would
  // block forever.
  return CListWnd::Reload();
}

int CK7LogWnd::GetLineCount() {
  QMutexLocker lock(&m_lock);
  return int(m_rows.size());
}

bool CK7LogWnd::GetLines(int first, int count, QStringList& rows) {
  QMutexLocker lock(&m_lock);
  // Rows may have been trimmed since the caller asked for the count; a range past the end just
  // yields fewer rows.
  for (int i = first; i < first + count && i < m_rows.size(); ++i)
    if (i >= 0) rows.append(m_rows[i]);
  return true;
}

void CK7LogWnd::keyPressEvent(QKeyEvent* e) {
  QTabWidget* tabs = parentWidget() ? parentWidget()->findChild<QTabWidget*>(QStringLiteral("tabs1088"))
                                    : nullptr;
  switch (e->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: {
      const bool back = e->key() == Qt::Key_Backtab;
      if (tabs && tabs->count() > 0) {
        // Adding count - 1 steps back without a negative index: with 3 tabs, Backtab on tab 0
        // gives (0 + 2) % 3 = 2.
        tabs->setCurrentIndex((tabs->currentIndex() + (back ? tabs->count() - 1 : 1)) % tabs->count());
        return;
      }
      focusNextPrevChild(!back);
      return;
    }
    case Qt::Key_Escape:
      if (isWindow() || m_floating) hide();
      else if (parentWidget()) parentWidget()->hide();
      return;
    case Qt::Key_Left:
    case Qt::Key_Right:
      // The arrows switch tabs only while there is nothing to scroll sideways.
      if (!horizontalScrollBar()->isVisible() && tabs && tabs->count() > 0) {
        const int step = e->key() == Qt::Key_Left ? tabs->count() - 1 : 1;
        tabs->setCurrentIndex((tabs->currentIndex() + step) % tabs->count());
        return;
      }
      break;
    case Qt::Key_Delete:
      if (!(e->modifiers() & Qt::ShiftModifier)) {
        Reload();
        return;
      }
      break;
    default: break;
  }
  CListWnd::keyPressEvent(e);
}
