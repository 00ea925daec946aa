#pragma once
// The owner-drawn text list that every log-like view derives from. It never holds the data:
// it asks the derived window for the row count, a range of rows and the header line, keeps
// only the rows in view in a cache, measures its column widths from the text it draws,
// scrolls by pixels, and offers Copy, Cut and three exports (CSV, HTML table, fixed-width
// text).
//
// A row is one text line with TAB-separated cells. Its last character, when below code 32,
// is the row's attribute byte and is not drawn:
//   0x01 the row opens on a click (hand cursor; OpenLine)   0x02 bold
//   0x04 blue 192   0x08 red 255   0x10 green 192 (the colour bits mix)
// The header uses the same cell format; an empty header text shows no header line.
#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <vector>

class QTextStream;
class QMenu;

// One row split into cells for the exports: a missing cell reads as one blank, and a last
// character below code 32 reads as a blank.
class CLWStrArr : public QStringList {
 public:
  QString GetCell(int index) const;
};

class CListWnd : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int kMaxColumns = 16;
  static constexpr int kMaxTextColumns = 32;

  explicit CListWnd(QWidget* parent = nullptr, bool proportionalFont = true);
  ~CListWnd() override;

  // ---- Data interface (derived windows override) -------------------------------------
  virtual void GetHeaderColumns(QStringList& out);
  virtual QString GetHeaderText();
  virtual void UpdateView();
  // Forgets column widths and cached rows and fetches again.
  virtual bool Reload();
  virtual int GetLineCount();
  virtual int GetContentHeight();
  virtual int GetContentWidth();
  // Appends rows first .. first + count - 1 to rows; false when they cannot be read.
  virtual bool GetLines(int first, int count, QStringList& rows);
  // A click on an openable row. The base beeps.
  virtual void OpenLine(int index);

  // Exports of all rows. The stream's encoding is the caller's; lines end in CR LF and begin
  // with the prefix. CSV quotes every cell (doubling inner quotes) and ends each line with a
  // comma; HTML escapes markup characters.
  virtual void ExportHtml(QTextStream& out);
  virtual void ExportText(QTextStream& out, const QString& prefix);
  virtual void ExportCsv(QTextStream& out, const QString& prefix);
  enum class ExportFormat { Csv, Html, Text };
  // Writes one export into a file as UTF-16 with a byte-order mark (replaced only when
  // complete). True when written.
  bool ExportToFile(const QString& path, ExportFormat format, const QString& prefix = QString());

  // ---- Operations ------------------------------------------------------------------------
  // Asks for an UpdateView on the window's thread; any thread may call it, and calls that
  // arrive while one is waiting are merged.
  void PostRefresh();
  void UpdateScrollBars();
  void FetchVisibleLines(bool flush);
  static bool SplitLine(const QString& line, QStringList& out);

  // Copy: all rows as text to the clipboard. Cut: Copy, then (when ConfirmClear agrees)
  // Reload, which empties windows whose Reload clears their data.
  void OnEditCopy();
  void OnEditCut();
  // Delete: the host's delete action when one is set, else Reload (after ConfirmClear).
  void OnDelete();
  void SetDeleteHandler(std::function<void()> handler) { m_deleteHandler = std::move(handler); }

  // The context menu as it would pop up (items named cmd_<id>), for tests and the window.
  QMenu* CreateContextMenu(QWidget* parent);

  // ---- State for tests and derived windows ---------------------------------------------
  int LineHeight() const { return m_nLineHeight; }
  int ScrollY() const { return m_nScrollY; }
  int ScrollX() const { return m_nScrollX; }
  int FirstCached() const { return m_nFirstCached; }
  int CachedCount() const { return m_nCachedCount; }
  const QStringList& CachedLines() const { return m_Lines; }
  int HotLine() const { return m_nHotLine; }
  int ColumnCount() const { return m_nColumns; }
  int ColumnWidth(int c) const { return c >= 0 && c < kMaxColumns ? m_nColumnWidth[c] : 0; }
  QRect GetListRect() const;
  int GetFirstVisibleLine() const { return m_nLineHeight > 0 ? m_nScrollY / m_nLineHeight : 0; }
  // Row under a viewport point, -1 outside the list or the rows.
  int LineAt(const QPoint& viewportPoint);
  // Attribute byte of a row text (0 when it has none).
  static int RowAttribute(const QString& row);
  static QColor RowColor(int attribute);

  void CreateFonts();
  // Lines to scroll for one wheel notch: the system setting, but never more than a page.
  int WheelLines() const;

 protected:
  // Asked before a user action (Cut, Delete) empties the data through Reload. Default: yes.
  virtual bool ConfirmClear() { return true; }

  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

  bool m_bProportionalFont = true;

 private:
  bool DrawRowText(QPainter& p, const QString& line, int y, const QRect& rect, bool bold);
  bool DrawLine(QPainter& p, int index, const QRect& listRect);
  void ScrollToY(int y);
  void ScrollToX(int x);
  bool FocusIsNear() const;
  void ReportProgress(const char* tag, int percent, int* last);
  // Row `index` split into its cells; false when it cannot be read.
  bool FetchCells(int index, CLWStrArr& cells);

  QPoint m_ptDrag;
  bool m_bDragged = false;
  bool m_bCaptured = false;
  QString m_strHeader;
  QStringList m_Lines;
  int m_nUpdateDepth = 0;
  QFont m_fontNormal, m_fontBold;
  int m_nLineHeight = 16;
  int m_nScrollX = 0, m_nScrollY = 0;
  int m_nPageWidth = 0, m_nPageHeight = 0;
  int m_nHotLine = 0;
  int m_nColumnWidth[kMaxColumns] = {};
  int m_nColumns = 0;
  int m_nCachedCount = -1;
  int m_nFirstCached = 0;
  std::atomic<bool> m_refreshPosted{false};
  bool m_syncingBars = false;
  std::function<void()> m_deleteHandler;
  std::vector<int> m_focusCommands;  // command-map tokens while the window has the focus
};
