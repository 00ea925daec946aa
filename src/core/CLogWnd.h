#pragma once
// The application log as a list window: one row per log line (date, time, user, type,
// message), read straight from the log's indexed text file, so only the rows in view are held.
// Cut and Delete empty the log; they ask first and are refused in read-only mode.
#include "core/CListWnd.h"

class CLogFile;

class CLogWnd : public CListWnd {
  Q_OBJECT

 public:
  // Shows `log` (by default the process's application log) and registers as its window.
  explicit CLogWnd(QWidget* parent = nullptr, CLogFile* log = nullptr);
  ~CLogWnd() override;

  QString GetHeaderText() override;
  int GetLineCount() override;
  bool GetLines(int first, int count, QStringList& rows) override;
  // Empties the log (which then records the deletion), then reloads.
  bool Reload() override;

 protected:
  bool ConfirmClear() override;
  bool event(QEvent* e) override;

 private:
  CLogFile* m_log;
};
