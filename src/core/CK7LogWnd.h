#pragma once
// A list window of texts with the time at which they arrived ("HH:MM:SS.mmm<TAB>text"), one
// text per row, newest at the bottom. When the rows exceed 0x110000 characters the oldest
// are dropped until 0xF0000 or fewer remain. AddLine may run on any thread; painting reads
// the rows under the same lock. The status bar keeps two of them (errors and infos).
#include "core/CListWnd.h"

#include <QDateTime>
#include <QMutex>
#include <QStringList>

#include <cstdint>

class CK7LogWnd : public CListWnd {
  Q_OBJECT

 public:
  static constexpr quint32 kTrimAbove = 0x110000;
  static constexpr quint32 kTrimTo = 0xF0000;

  // `start` is the wall-clock time that the steady tick `startTick` (milliseconds, the
  // clock of SteadyMs) stands for; by default now.
  explicit CK7LogWnd(QWidget* parent = nullptr);
  CK7LogWnd(QWidget* parent, const QDateTime& start, qint64 startTick);

  // Milliseconds of a steady clock: the tick that AddLine takes.
  static qint64 SteadyMs();
  // Appends one row for a text that arrived at `tick` (SteadyMs).
  void AddLine(const QString& text, qint64 tick);
  void AddLine(const QString& text) { AddLine(text, SteadyMs()); }
  // The row text for a text that arrived at `tick`.
  QString FormatRow(const QString& text, qint64 tick) const;
  quint32 RunningSize() const;
  // A list that floats over its host (the status bar's lists) hides itself on Esc; a list
  // inside a window of its own hides that window.
  void SetFloating(bool floating) { m_floating = floating; }

  QString GetHeaderText() override;
  bool Reload() override;
  int GetLineCount() override;
  bool GetLines(int first, int count, QStringList& rows) override;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  mutable QMutex m_lock;
  QStringList m_rows;
  quint32 m_size = 0;  // characters in m_rows
  QDateTime m_start;
  qint64 m_startTick;
  bool m_floating = false;
};
