#pragma once
// The surveillance list: one row per record of the surveillance log, read straight from the
// file in the range the list asks for. Reloading clears the log (leaving one record that says
// who cleared it); the exports write the whole log.
#include "core/CListWnd.h"

struct WatchEntry;

class CWatchWnd : public CListWnd {
  Q_OBJECT

 public:
  explicit CWatchWnd(QWidget* parent = nullptr);

  void GetHeaderColumns(QStringList& out) override;
  QString GetHeaderText() override;
  // Counts the records again, then fetches what is in view.
  void UpdateView() override;
  // Clears the log: nothing when it is empty; else the three files go and one record, the
  // clearing by the local user, starts the new log. Then the rows are fetched anew.
  bool Reload() override;
  int GetLineCount() override { return m_records; }
  bool GetLines(int first, int count, QStringList& rows) override;
  void ExportHtml(QTextStream& out) override;
  // A click on a row with seam data: a worker finds the seam's extension entry (rebuilding
  // the index when it does not lead there) with the main window disabled, and the seam opens
  // in a measurement window of its own.
  void OpenLine(int index) override;
  // Opens the seam of an extension entry in a new top-level measurement window; the window.
  static QWidget* ShowWatchEntry(const WatchEntry& entry);

  // After records were appended: counts them and fetches the rows anew (the log stays).
  void RefreshRows();
  // Records in the log by its size.
  static int CountRecords();

 protected:
  bool ConfirmClear() override;
  bool event(QEvent* e) override;

 private:
  int m_records = 0;
};
