/*
 * Shows the surveillance log as a list, and exports, clears and opens its records. The row count
 * is cached in m_records and derived from the file's size, so it has to be taken again whenever
 * the log changes; row text is read from the file for each requested range. Header and rows both
 * follow WatchUsesGroups(), which keeps their columns in step. Opening a record searches on a
 * worker thread and returns to the GUI thread through a queued call.
 */
#include "views/CWatchWnd.h"

#include "core/K7AppServices.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicecomm/Pro2LogMessage.h"
#include "core/K7Thread.h"
#include "views/CMeasureWnd.h"
#include "views/WatchFile.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QKeyEvent>
#include <QTextStream>

#include <memory>
#include <vector>

namespace {

constexpr unsigned kIdsReadOnly = 62045;
constexpr unsigned kIdsFinallyDeleteMany = 45004;
constexpr int kExportBatch = 256;
constexpr unsigned kIdsIndexProgress = 61297;
constexpr unsigned kIdsReady = 61261;

// A cell holding exactly one space becomes a non-breaking space, because HTML collapses a lone
// blank and would leave the cell empty.
QString HtmlCell(const QString& s) { return s == QLatin1String(" ") ? QStringLiteral("&nbsp;") : s.toHtmlEscaped(); }

}  // namespace

CWatchWnd::CWatchWnd(QWidget* parent) : CListWnd(parent) {
  setObjectName(QStringLiteral("view59653"));
  m_records = CountRecords();
  FetchVisibleLines(true);
}

int CWatchWnd::CountRecords() {
  std::unique_ptr<CFileObject> file = OpenWatchFile(CFileObject::kGenericRead, false);
  if (!file) return 0;
  std::int64_t n = 0;
  try {
    // Integer division leaves out an incomplete record at the end: if a record took 100 bytes, a
    // file of 250 would count as 2.
    n = file->GetLength() / std::int64_t(WatchRecord::kSize);
  } catch (const CFileException&) {
    n = 0;
  }
  CloseWatchFile(file);
  return int(std::min<std::int64_t>(n, 0x7FFFFFFF));
}

void CWatchWnd::GetHeaderColumns(QStringList& out) { out = WatchHeaderColumns(WatchUsesGroups()); }

QString CWatchWnd::GetHeaderText() { return WatchHeaderColumns(WatchUsesGroups()).join(QLatin1Char('\t')); }

void CWatchWnd::UpdateView() {
  m_records = CountRecords();
  CListWnd::UpdateView();
}

void CWatchWnd::RefreshRows() {
  m_records = CountRecords();
  // The base class is named on purpose: a plain Reload() would run this class's override and clear
  // the log.
  CListWnd::Reload();
}

bool CWatchWnd::GetLines(int first, int count, QStringList& rows) {
  // Asking for zero rows succeeds with nothing added; a negative start or count fails before the
  // file is opened.
  if (first < 0 || count <= 0) return count == 0;
  std::unique_ptr<CFileObject> file = OpenWatchFile(CFileObject::kGenericRead, false);
  if (!file) return false;
  std::vector<std::uint8_t> bytes(std::size_t(count) * WatchRecord::kSize);
  std::size_t got = 0;
  bool ok = true;
  try {
    file->Seek(std::int64_t(first) * std::int64_t(WatchRecord::kSize), CFileObject::kBegin);
    file->Read(bytes.data(), bytes.size(), &got);
  } catch (const CFileException&) {
    ok = false;
  }
  CloseWatchFile(file);
  if (!ok) return false;
  const bool groups = WatchUsesGroups();
  // Only complete records become rows. A read that ends early still delivers those it got, but the
  // result is false because fewer than count arrived.
  const std::size_t whole = got / WatchRecord::kSize;
  for (std::size_t i = 0; i < whole; ++i)
    rows << WatchRecordToRow(WatchRecord::FromBytes(bytes.data() + i * WatchRecord::kSize), groups);
  return whole == std::size_t(count);
}

bool CWatchWnd::Reload() {
  std::unique_ptr<CFileObject> file = OpenWatchFile(CFileObject::kGenericRead | CFileObject::kGenericWrite, false);
  if (!file) return false;
  // Stays true when the length cannot be read, so a failing file is left as it is instead of being
  // deleted.
  bool empty = true;
  try {
    empty = file->GetLength() == 0;
  } catch (const CFileException&) {
  }
  if (empty) {
    CloseWatchFile(file);
    return false;
  }
  // Log, extension and index go together: the index slots count the log's records.
  file->Delete();
  QFile::remove(WatchExtPath());
  QFile::remove(WatchIndexPath());
  CloseWatchFile(file);
  m_records = 0;
  WatchRecord cleared;
  cleared.SetName(GetLocalUserName().left(30));
  cleared.kind = WatchRecord::kStatus;
  cleared.time = FileTimeNow();
  cleared.messageId = kIdsWatchLogCleared;
  AppendWatchRecord(cleared, nullptr, 0, nullptr);
  m_records = CountRecords();
  // Called on the base class, since an unqualified call would recurse into this method.
  return CListWnd::Reload();
}

bool CWatchWnd::ConfirmClear() {
  if (GetReadOnlyMode()) {
    StatusBarErrorFlash(0, kIdsReadOnly);
    return false;
  }
  return AppMessageBox(this, FormatResString(kIdsFinallyDeleteMany, qulonglong(GetLineCount())),
                       kMbYesNo | kMbIconQuestion) == kIdYes;
}

void CWatchWnd::ExportHtml(QTextStream& out) {
  auto hex = [](int index) {
    // Pads to six hex digits, so a colour value of 255 gives #0000FF.
    return QStringLiteral("#%1").arg(GetPaletteColorHtml(index, false), 6, 16, QLatin1Char('0')).toUpper();
  };
  out << "<TABLE SUMMARY=\"&nbsp;\" BORDER=1 BORDERCOLOR=" << hex(3) << " BGCOLOR=" << hex(1)
      << " CELLSPACING=0 CELLPADDING=2>\r\n<TR>\r\n";
  QStringList header;
  GetHeaderColumns(header);
  for (const QString& h : header)
    out << "<TD BGCOLOR=" << hex(52) << "><FONT COLOR=" << hex(50) << ">" << HtmlCell(h) << "</FONT></TD>";
  out << "</TR>\r\n";
  const int total = GetLineCount();
  int last = -1;
  for (int first = 0; first < total; first += kExportBatch) {
    QStringList rows;
    // Reading in batches keeps memory bounded on a long log: 600 records are read as 256, 256 and
    // 88.
    GetLines(first, std::min(kExportBatch, total - first), rows);
    for (int k = 0; k < rows.size(); ++k) {
      CLWStrArr cells;
      SplitLine(rows[k], cells);
      out << "<TR><TD BGCOLOR=" << hex(51) << "><FONT COLOR=" << hex(49) << ">" << HtmlCell(cells.GetCell(0))
          << "</FONT></TD>";
      for (int c = 1; c < header.size(); ++c) out << "<TD>" << HtmlCell(cells.GetCell(c)) << "</TD>";
      out << "</TR>\r\n";
      // The 64-bit factor keeps the product from overflowing on large logs. Row 257 of 1000 gives
      // 25, and the status bar is written only when the whole percent changes.
      const int percent = int(100LL * (first + k + 1) / total);
      if (percent != last) SetStatusBarInfoText(0, QStringLiteral("HTML %d%%"), percent);
      last = percent;
    }
  }
  out << "</TABLE>\r\n";
  SetStatusBarInfoText(0, QString());
}

void CWatchWnd::OpenLine(int index) {
  // One opening at a time; the main window stays disabled until its worker has reported
  // back. The guard lives and dies on this (the GUI) thread: the worker holds nothing of it.
  static std::unique_ptr<CWaitDisableMainWnd> disabled;
  if (disabled) return;
  disabled = std::make_unique<CWaitDisableMainWnd>();
  CThreadRef worker = StartThread([index](CWorkerThread&) -> unsigned {
    auto entry = std::make_shared<WatchEntry>();
    // Progress goes out as status texts, which never wait for the GUI.
    const bool found = FindWatchEntry(index, entry.get(), [](int percent) {
      SetStatusBarError(kStatusNoFlash, kIdsIndexProgress, percent);
    });
    if (entry->rebuilt) SetStatusBarError(kStatusNoFlash, kIdsReady);
    // An empty pointer stands for "not found"; the call below is still queued, because it also
    // ends the disabling of the main window.
    if (!found) entry.reset();
    // The context object is the application, not this list, so the result is delivered even if the
    // list has been closed meanwhile.
    QMetaObject::invokeMethod(qApp, [entry] {
      disabled.reset();
      if (entry) ShowWatchEntry(*entry);
    }, Qt::QueuedConnection);
    return 0;
  }, QStringLiteral("WatchOpen"));
  // Without a worker no queued call will release the guard, and later openings would all return
  // early.
  if (!worker) disabled.reset();
}

QWidget* CWatchWnd::ShowWatchEntry(const WatchEntry& entry) {
  auto* w = new CMeasureWnd(CMeasureWnd::Form::TopLevel);
  // The window deletes itself on closing, so a caller must not keep the returned pointer beyond
  // that.
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setObjectName(QStringLiteral("watchSeam"));
  w->setWindowTitle(WatchEntryTitle(entry, WatchUsesGroups()));
  w->SetMeasureList(WatchEntryMeasureList(entry));
  w->resize(1024, 700);
  w->show();
  return w;
}

bool CWatchWnd::event(QEvent* e) {
  if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_F1) {
    if (const auto& open = K7AppServices().openManualSection) open(QStringLiteral("3.5"));
    return true;
  }
  return CListWnd::event(e);
}
