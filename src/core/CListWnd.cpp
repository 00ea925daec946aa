/*
 * Draws a scrolling list of text rows from data that derived classes supply through GetLineCount,
 * GetLines and GetHeaderText. UpdateScrollBars turns row count and measured widths into bar ranges
 * and copies the bar positions into m_nScrollY and m_nScrollX; FetchVisibleLines then loads the
 * rows in view into m_Lines, and paintEvent draws from that cache. Painting is also what measures
 * the columns, so a paint that widens one updates the bars and asks for another paint. Keys, wheel
 * and mouse drags move the bars, which report back through scrollContentsBy. Copy and the exports
 * bypass the cache and read rows one at a time.
 */
#include "core/CListWnd.h"

#include "core/CK7ToolApp.h"
#include "core/K7CommandIds.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7SettingChange.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QSaveFile>
#include <QScrollBar>
#include <QStyle>
#include <QTextStream>

#include <algorithm>

namespace {

// Texts of the lists' context menu (menu 1008); they carry their keys after a tab, as the main
// menu's do.
constexpr unsigned kIdsDelete = 65030, kIdsCut = 65032, kIdsCopy = 65033, kIdsAbout = 65081;

QString HtmlEscape(const QString& s) { return s.toHtmlEscaped(); }

// Doubles inner quotes and wraps the result, so a"b becomes "a""b" and commas or line breaks
// inside a cell stay part of it.
QString CsvQuote(const QString& s) {
  QString q = s;
  q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + q + QLatin1Char('"');
}

// Drops trailing control characters but stops at a tab, since a tab separates cells. "abc"
// followed by code 2 gives "abc".
QString StripAttribute(const QString& line) {
  qsizetype n = line.size();
  while (n > 0 && line[n - 1].unicode() < 32 && line[n - 1] != u'\t') --n;
  return line.left(n);
}

}  // namespace

// ---- CLWStrArr -------------------------------------------------------------------------------

QString CLWStrArr::GetCell(int index) const {
  // Indexes past the end are expected: the exports ask for as many cells as the header has, and a
  // shorter row is filled up with blanks.
  if (index < 0 || index >= size()) return QStringLiteral(" ");
  QString cell = at(index);
  if (!cell.isEmpty() && cell.back().unicode() < 32) cell.back() = u' ';
  return cell;
}

// ---- CListWnd --------------------------------------------------------------------------------

CListWnd::CListWnd(QWidget* parent, bool proportionalFont)
    : QAbstractScrollArea(parent), m_bProportionalFont(proportionalFont) {
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, moves would arrive only while a button is down, and the hot row and hand
  // cursor could not follow the pointer.
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  // Opaque painting means Qt does not erase the background first, so paintEvent has to fill every
  // part of the viewport itself, including the area below the last row.
  setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  CreateFonts();
}

// The registered handlers capture this, so they must leave the command map before the object goes;
// a list destroyed while focused still holds its tokens.
CListWnd::~CListWnd() {
  for (int token : m_focusCommands) K7Commands().Remove(token);
}

// While the list has the focus its own Copy, Cut and Delete come first, from the menus and
// the toolbar as from its keys.
void CListWnd::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  // After a popup the focus returns with the commands still registered, because focusOutEvent kept
  // them. Adding them again would register each one twice.
  if (!m_focusCommands.empty()) return;
  CCommandMap& m = K7Commands();
  auto whenRows = [this](CCmdUI& ui) {
    ui.enabled = GetLineCount() > 0;
    return true;
  };
  m_focusCommands.push_back(m.Add(kCmdCopy, kCmdPriorityFocus, this, [this](int) {
    OnEditCopy();
    return true;
  }, whenRows));
  m_focusCommands.push_back(m.Add(kCmdCut, kCmdPriorityFocus, this, [this](int) {
    OnEditCut();
    return true;
  }, whenRows));
  m_focusCommands.push_back(m.Add(kCmdDelete, kCmdPriorityFocus, this, [this](int) {
    OnDelete();
    return true;
  }, [this](CCmdUI& ui) {
    // Delete differs from Copy and Cut: a host's delete handler runs even for an empty list, as in
    // OnDelete, so the command stays enabled then.
    ui.enabled = bool(m_deleteHandler) || GetLineCount() > 0;
    return true;
  }));
}

void CListWnd::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  // A context menu of our own takes the focus for a moment: the commands stay.
  if (e->reason() == Qt::PopupFocusReason) return;
  for (int token : m_focusCommands) K7Commands().Remove(token);
  m_focusCommands.clear();
}

// Runs at construction and after a settings change. K7App() is dereferenced, so the application
// object must exist before any list is created.
void CListWnd::CreateFonts() {
  const int size = K7App()->GetFontSize();
  const QString face = m_bProportionalFont ? QStringLiteral("Verdana")
                                           : QStringLiteral("Lucida Sans Typewriter");
  CreateFaceFont(m_fontNormal, size, face, false);
  CreateFaceFont(m_fontBold, size, face, true);
  // Rows of both weights share one height, taken from the bold font. The minimum of 1 matters
  // because scroll positions are divided by it in many places.
  m_nLineHeight = std::max(1, QFontMetrics(m_fontBold).height());
  // Widths measured in the old font are meaningless now; the next paint measures them again.
  std::fill(std::begin(m_nColumnWidth), std::end(m_nColumnWidth), 0);
}

void CListWnd::GetHeaderColumns(QStringList& out) { SplitLine(GetHeaderText(), out); }
QString CListWnd::GetHeaderText() { return QString(); }
int CListWnd::GetLineCount() { return 0; }
bool CListWnd::GetLines(int, int, QStringList&) { return false; }
void CListWnd::OpenLine(int) { QApplication::beep(); }

// The bars come first because they may move m_nScrollY, from which the fetch derives its range.
// Rows already cached are not read again, so a change to the text of an existing row needs Reload
// instead.
void CListWnd::UpdateView() {
  UpdateScrollBars();
  FetchVisibleLines(false);
  viewport()->update();
}

// Zeroing the widths lets columns shrink again, as painting otherwise only widens them. It also
// makes the horizontal range empty for the moment, so the view returns to the left edge.
bool CListWnd::Reload() {
  std::fill(std::begin(m_nColumnWidth), std::end(m_nColumnWidth), 0);
  m_nColumns = 0;
  UpdateScrollBars();
  FetchVisibleLines(true);
  return true;
}

// Counts one spare row, plus the header line and its two rule pixels when there is a header. With
// 10 rows of 16 pixels that is 176, or 194 with a header; an empty list gives 0 either way.
int CListWnd::GetContentHeight() {
  const int rows = GetLineCount();
  if (rows == 0) return 0;
  return m_strHeader.isEmpty() ? m_nLineHeight * (rows + 1) : m_nLineHeight * (rows + 2) + 2;
}

// Sums widths that painting has measured, so the result is 0 after a reset until rows have been
// drawn.
int CListWnd::GetContentWidth() {
  int w = 0;
  for (int c = 0; c < std::min(m_nColumns, int(kMaxColumns)); ++c) w += m_nColumnWidth[c];
  return w;
}

// The two extra pixels hold the dark and light lines under the header. The result depends on
// m_strHeader, which FetchVisibleLines sets, so a new header text takes up space only after a
// fetch.
QRect CListWnd::GetListRect() const {
  QRect r = viewport()->rect();
  if (!m_strHeader.isEmpty()) r.setTop(r.top() + m_nLineHeight + 2);
  return r;
}

// Leaves the attribute character on the last cell; drawing strips it and GetCell turns it into a
// blank. An empty line gives no cells at all rather than one empty cell.
bool CListWnd::SplitLine(const QString& line, QStringList& out) {
  out.clear();
  if (line.isEmpty()) return false;
  out = line.split(QLatin1Char('\t'));
  return true;
}

int CListWnd::RowAttribute(const QString& row) {
  if (row.isEmpty()) return 0;
  const ushort c = row.back().unicode();
  return c < 32 ? int(c) : 0;
}

// An invalid colour means no colour bit is set and the caller keeps the palette's text colour. The
// bits add up: 0x18 gives red 255 with green 192, an orange.
QColor CListWnd::RowColor(int attribute) {
  if (!(attribute & 0x1C)) return QColor();
  int r = 0, g = 0, b = 0;
  if (attribute & 0x04) b = 192;
  if (attribute & 0x08) r = 255;
  if (attribute & 0x10) g = 192;
  return QColor(r, g, b);
}

// ---- Refresh, cache and scroll bars -------------------------------------------------------

void CListWnd::PostRefresh() {
  // exchange sets the flag and reads its old value in one atomic step, so of several threads
  // calling at once just one queues the update.
  if (m_refreshPosted.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the update, not after: a request that arrives while UpdateView is reading
        // the data then queues another pass instead of being lost.
        m_refreshPosted = false;
        UpdateView();
      },
      Qt::QueuedConnection);
}

// Brings m_Lines in line with the scroll position, reading just the rows the cache lacks. With
// flush the cache is emptied first, so every row in view is read anew.
void CListWnd::FetchVisibleLines(bool flush) {
  if (flush) {
    m_Lines.clear();
    // Minus one can't match the wanted count when first is 0, so even an empty list gets past the
    // unchanged check below and has its header read.
    m_nCachedCount = -1;
    m_nFirstCached = 0;
  }
  const int n = GetLineCount();
  const int h = m_nLineHeight;
  const int first = m_nScrollY / h;
  // Counts from the viewport's top, header included, and adds two rows of reserve. With 16-pixel
  // lines, scroll 40 and a bottom edge at 100, first is 2, visible is 108 / 16 = 6 and want is 8;
  // a list of 5 rows cuts want to 3.
  const int visible = ((m_nScrollY % h) + GetListRect().bottom() + 1) / h;
  int want = visible + 2;
  if (first + visible + 2 > n) want = n - first;
  // Same range, so the cached texts and the header are taken as still valid and only repainted.
  if (want == m_nCachedCount && first == m_nFirstCached) {
    viewport()->update();
    return;
  }
  const int cached = std::max(0, m_nCachedCount);
  if (want <= 0) {
    m_Lines.clear();
    m_nCachedCount = 0;
    m_nFirstCached = 0;
    m_strHeader = GetHeaderText();
  } else if (cached > 0 && m_nFirstCached + cached - 1 >= first && m_nFirstCached < first + want) {
    // The old and new ranges overlap, so only the missing ends are read. With rows 10 to 19 cached
    // and 13 to 22 wanted, back gets 20 to 22, the joined list runs from 10 to 22, and the first
    // three rows are dropped.
    QStringList front, back;
    // A failed read leaves the old cache, its first row and the header as they were, so the three
    // still belong together. That is why nothing is assigned before both reads have succeeded.
    if (first < m_nFirstCached && !GetLines(first, m_nFirstCached - first, front)) return;
    const int backFirst = m_nFirstCached + cached;
    if (backFirst < first + want && !GetLines(backFirst, first + want - backFirst, back)) return;
    m_strHeader = GetHeaderText();
    m_Lines = front + m_Lines + back;
    const int newFirst = std::min(first, m_nFirstCached);
    if (first > newFirst) m_Lines.erase(m_Lines.begin(), m_Lines.begin() + (first - newFirst));
    if (m_Lines.size() > want) m_Lines.erase(m_Lines.begin() + want, m_Lines.end());
    m_nFirstCached = first;
    m_nCachedCount = int(m_Lines.size());
  } else {
    QStringList rows;
    if (!GetLines(first, want, rows)) return;
    m_Lines = rows;
    m_nCachedCount = int(rows.size());
    m_nFirstCached = first;
    m_strHeader = GetHeaderText();
  }
  viewport()->update();
}

void CListWnd::UpdateScrollBars() {
  // Changing a range can show or hide a bar, which resizes the viewport and calls back in here
  // through resizeEvent. Such nested calls only raise the counter; the outer call sees it and
  // makes another pass.
  if (++m_nUpdateDepth > 1) return;
  for (;;) {
    QScrollBar* vb = verticalScrollBar();
    QScrollBar* hb = horizontalScrollBar();
    const int barExtent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    // A view that stood at, or within one bar width of, the end stays at the end.
    const bool atEnd = vb->value() >= vb->maximum() - barExtent;
    const QRect r = GetListRect();
    const int width = std::max(0, r.width()), height = std::max(0, r.height());
    bool refetch = false, repaint = false;
    if (width != m_nPageWidth) {
      m_nPageWidth = width;
      repaint = true;
    }
    if (height != m_nPageHeight) {
      m_nPageHeight = height;
      refetch = true;
    }
    // Setting a range can clamp the bar's value and trigger scrollContentsBy. The flag mutes that,
    // and the positions are compared once below, after both bars are consistent.
    m_syncingBars = true;
    // Each column is 12 pixels wider than its text, 6 on either side; the last column's right
    // margin need not be scrolled into view.
    hb->setRange(0, std::max(0, GetContentWidth() - 6 - width));
    hb->setPageStep(std::max(1, width));
    hb->setSingleStep(m_nLineHeight);
    // Computed in 64 bits because rows times line height can exceed an int before the clamp. 100
    // rows of 16 pixels in a 400-pixel view give 101 * 16 - 400 = 1216; the extra row leaves space
    // under the last one.
    const qint64 content = (qint64(GetLineCount()) + 1) * m_nLineHeight;
    vb->setRange(0, int(std::clamp<qint64>(content - height, 0, INT_MAX)));
    vb->setPageStep(std::max(1, height));
    vb->setSingleStep(m_nLineHeight);
    // A list that still fits has a maximum of 0 and so counts as being at its end: it starts
    // following new rows as soon as it outgrows the view.
    if (atEnd) vb->setValue(vb->maximum());
    m_syncingBars = false;
    if (vb->value() != m_nScrollY) {
      m_nScrollY = vb->value();
      refetch = true;
    }
    if (hb->value() != m_nScrollX) {
      m_nScrollX = hb->value();
      repaint = true;
    }
    if (refetch)
      FetchVisibleLines(false);
    else if (repaint)
      viewport()->update();
    if (--m_nUpdateDepth <= 0) break;
    m_nUpdateDepth = 1;  // calls arrived during the pass: one more pass covers them all
  }
  m_nUpdateDepth = 0;
}

// Runs whenever a bar's value changes, whether by the user or through ScrollToY and ScrollToX, so
// the scroll members are current again when those return. Vertical moves may need new rows;
// horizontal ones just a repaint.
void CListWnd::scrollContentsBy(int, int) {
  if (m_syncingBars) return;
  const int y = verticalScrollBar()->value(), x = horizontalScrollBar()->value();
  if (y != m_nScrollY) {
    m_nScrollY = y;
    FetchVisibleLines(false);
  }
  if (x != m_nScrollX) {
    m_nScrollX = x;
    viewport()->update();
  }
}

void CListWnd::ScrollToY(int y) { verticalScrollBar()->setValue(y); }
void CListWnd::ScrollToX(int x) { horizontalScrollBar()->setValue(x); }

void CListWnd::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  UpdateScrollBars();
}

bool CListWnd::event(QEvent* e) {
  if (e->type() == QEvent::KeyPress) {
    // The list wants every key, Tab included (derived lists move between tabs with it).
    auto* k = static_cast<QKeyEvent*>(e);
    // QWidget::event would use Tab to move the focus before keyPressEvent sees it, so the key is
    // handed over here.
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      return true;
    }
  }
  if (e->type() == QEvent::ShortcutOverride) {
    // The list's own keys win over the main window's accelerators.
    auto* k = static_cast<QKeyEvent*>(e);
    const bool ctrl = k->modifiers() & Qt::ControlModifier;
    bool own = false;
    switch (k->key()) {
      case Qt::Key_C:
      case Qt::Key_X:
      case Qt::Key_Insert: own = ctrl; break;
      case Qt::Key_Delete: own = !ctrl; break;
      case Qt::Key_Plus:
      case Qt::Key_Minus: own = ctrl && (k->modifiers() & Qt::KeypadModifier); break;
      default: break;
    }
    // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary key press instead of
    // triggering a shortcut, so it ends up in keyPressEvent.
    if (own) {
      e->accept();
      return true;
    }
  }
  if (e->type() == K7SettingChangeEvent()) {
    CreateFonts();
    UpdateScrollBars();
    // The same scroll offset stands for a different row once the line height changes, and
    // UpdateScrollBars fetches only when an offset or the page height has changed.
    FetchVisibleLines(false);
    viewport()->update();
    return true;
  }
  return QAbstractScrollArea::event(e);
}

// ---- Painting --------------------------------------------------------------------------------

bool CListWnd::DrawRowText(QPainter& p, const QString& line, int y, const QRect& rect, bool bold) {
  // Draws one line cell by cell and returns true when a column had to grow, which tells paintEvent
  // that what it has drawn may be misplaced. Header and rows come through here, so both shape the
  // same widths.
  p.setFont(bold ? m_fontBold : m_fontNormal);
  const QFontMetrics fm(p.font());
  bool widened = false;
  int x = -m_nScrollX;
  qsizetype start = 0;
  int c = 0;
  // Callers pass the background through the painter's brush, so pen and brush must be set before
  // the call.
  const QColor back = p.brush().color();
  for (;;) {
    const qsizetype tab = line.indexOf(QLatin1Char('\t'), start);
    if (tab < 0) break;
    const QString cell = line.mid(start, tab - start);
    if (c < kMaxColumns) {
      const int extent = fm.horizontalAdvance(cell);
      // The 12 pixels are the margins around the text, which starts 6 pixels in: a text 50 pixels
      // wide needs a column of 62.
      if (m_nColumnWidth[c] < extent + 12) {
        m_nColumnWidth[c] = extent + 12;
        widened = true;
      }
      const int w = m_nColumnWidth[c];
      if (x + w > rect.left() && x < rect.right()) {
        const QRect cellRect(x, rect.top(), w, rect.height());
        p.fillRect(cellRect.intersected(rect), back);
        p.drawText(QRect(x + 6, y, w - 6, m_nLineHeight).intersected(rect),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, cell);
      }
      x += w;
    }
    start = tab + 1;
    ++c;
  }
  // The last cell runs to the right edge.
  const QString last = StripAttribute(line.mid(start));
  const int extent = fm.horizontalAdvance(last);
  if (c < kMaxColumns && m_nColumnWidth[c] < extent + 12) {
    m_nColumnWidth[c] = extent + 12;
    widened = true;
  }
  const QRect lastRect(x, rect.top(), std::max(0, rect.right() + 1 - x), rect.height());
  p.fillRect(lastRect.intersected(rect), back);
  if (lastRect.width() > 6)
    p.drawText(QRect(x + 6, y, lastRect.width() - 6, m_nLineHeight).intersected(rect),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, last);
  ++c;
  // A line with more cells than seen so far changes which cell counts as the last one, so the
  // widths are measured afresh in the next paint. The first line drawn after a Reload takes this
  // path too.
  if (c > m_nColumns) {
    m_nColumns = std::min(c, int(kMaxColumns));
    std::fill(std::begin(m_nColumnWidth), std::end(m_nColumnWidth), 0);
    widened = true;
  }
  return widened;
}

// index counts from the start of the list, not of the cache. Rows outside the list area are
// skipped, which also keeps a partly scrolled row from painting over the header.
bool CListWnd::DrawLine(QPainter& p, int index, const QRect& listRect) {
  const int y = listRect.top() + m_nLineHeight * index - m_nScrollY;
  const QRect band = QRect(listRect.left(), y, listRect.width(), m_nLineHeight).intersected(listRect);
  if (band.isEmpty() || index < m_nFirstCached) return false;
  const QPalette& pal = palette();
  const int cacheIndex = index - m_nFirstCached;
  // The band still has to be filled when there is no text for it, or old pixels would remain.
  if (cacheIndex >= m_Lines.size() || m_Lines[cacheIndex].isEmpty()) {
    p.fillRect(band, pal.color(QPalette::Base));
    return false;
  }
  const QString& line = m_Lines[cacheIndex];
  const int attr = RowAttribute(line);
  QColor text = pal.color(QPalette::ButtonText), back = pal.color(QPalette::Base);
  // The highlight replaces the row's own colour, since the attribute colours might not be readable
  // on it. Bold is kept.
  if (index == m_nHotLine) {
    text = pal.color(QPalette::HighlightedText);
    back = pal.color(QPalette::Highlight);
  } else if (const QColor c = RowColor(attr); c.isValid()) {
    text = c;
  }
  p.setPen(text);
  p.setBrush(back);
  return DrawRowText(p, line, y, band, (attr & 0x02) != 0);
}

void CListWnd::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.setFont(m_fontNormal);
  const QPalette& pal = palette();
  const QRect list = GetListRect();
  bool widened = false;
  if (!m_strHeader.isEmpty()) {
    const QRect band(0, 0, viewport()->width(), m_nLineHeight);
    p.fillRect(QRect(0, 0, viewport()->width(), list.top()), pal.color(QPalette::Button));
    p.setPen(pal.color(QPalette::ButtonText));
    p.setBrush(pal.color(QPalette::Button));
    widened |= DrawRowText(p, m_strHeader, 0, band, false);
    p.setPen(pal.color(QPalette::Dark));
    p.drawLine(0, list.top() - 2, viewport()->width(), list.top() - 2);
    p.setPen(pal.color(QPalette::Base));
    p.drawLine(0, list.top() - 1, viewport()->width(), list.top() - 1);
    int x = -m_nScrollX;
    // Separators stand between columns, so there is one fewer than there are columns. They use the
    // widths just updated by drawing the header.
    for (int c = 0; c < std::min(m_nColumns, int(kMaxColumns)) - 1; ++c) {
      x += m_nColumnWidth[c];
      p.setPen(pal.color(QPalette::Dark));
      p.drawLine(x - 1, 1, x - 1, m_nLineHeight - 1);
      p.setPen(pal.color(QPalette::Light));
      p.drawLine(x, 1, x, m_nLineHeight - 1);
    }
  }
  const int first = GetFirstVisibleLine();
  // One row past the cache is drawn on purpose; DrawLine finds no text for it and fills it blank.
  // The rest below is filled after the loop.
  const int last = first + std::max(0, m_nCachedCount);
  for (int i = first; i <= last; ++i) widened |= DrawLine(p, i, list);
  const int rowsEnd = list.top() + m_nLineHeight * (last + 1) - m_nScrollY;
  if (rowsEnd < list.bottom() + 1)
    p.fillRect(QRect(list.left(), std::max(rowsEnd, list.top()), list.width(),
                     list.bottom() + 1 - std::max(rowsEnd, list.top())),
               pal.color(QPalette::Base));
  // Rows drawn before a column grew used the old width. The bars take the new content width and a
  // further paint lines the columns up.
  if (widened) {
    p.end();
    UpdateScrollBars();
    viewport()->update();
  }
}

// ---- Keys and mouse --------------------------------------------------------------------------

int CListWnd::WheelLines() const {
  // With 400 pixels of page and 16-pixel lines a page is 25 lines, so a setting of 100 becomes 25.
  // Before the first layout the page height is 0 and counts as one line.
  const int setting = QApplication::wheelScrollLines();
  if (setting <= 0) return 0;
  // A huge setting stands for page-wise scrolling: never more than a page per notch.
  const int page = std::max(1, m_nPageHeight / std::max(1, m_nLineHeight));
  return std::min(setting, page);
}

void CListWnd::keyPressEvent(QKeyEvent* e) {
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const bool shift = e->modifiers() & Qt::ShiftModifier;
  const bool keypad = e->modifiers() & Qt::KeypadModifier;
  QScrollBar* vb = verticalScrollBar();
  QScrollBar* hb = horizontalScrollBar();
  switch (e->key()) {
    case Qt::Key_Tab: focusNextPrevChild(true); return;
    case Qt::Key_Backtab: focusNextPrevChild(false); return;
    case Qt::Key_Escape:
      // The parent gets a fresh event through the queue, which takes ownership of it; the current
      // event belongs to the caller and can't be posted.
      if (parentWidget())
        QCoreApplication::postEvent(parentWidget(),
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
      return;
    case Qt::Key_Up:
      vb->triggerAction(ctrl ? QAbstractSlider::SliderPageStepSub : QAbstractSlider::SliderSingleStepSub);
      return;
    case Qt::Key_Down:
      vb->triggerAction(ctrl ? QAbstractSlider::SliderPageStepAdd : QAbstractSlider::SliderSingleStepAdd);
      return;
    case Qt::Key_PageUp:
      // Plain PageUp and PageDown move half a page, which keeps part of the old rows in view; Ctrl
      // with the Up and Down arrows moves a full one.
      if (ctrl) ScrollToY(vb->minimum());
      else ScrollToY(vb->value() - vb->pageStep() / 2);
      return;
    case Qt::Key_PageDown:
      if (ctrl) ScrollToY(vb->maximum());
      else ScrollToY(vb->value() + vb->pageStep() / 2);
      return;
    case Qt::Key_Home:
      if (ctrl) ScrollToX(hb->minimum());
      else ScrollToY(vb->minimum());
      return;
    case Qt::Key_End:
      if (ctrl) ScrollToX(hb->maximum());
      else ScrollToY(vb->maximum());
      return;
    case Qt::Key_Left:
      if (ctrl) ScrollToX(hb->value() - hb->pageStep() / 2);
      else hb->triggerAction(QAbstractSlider::SliderSingleStepSub);
      return;
    case Qt::Key_Right:
      if (ctrl) ScrollToX(hb->value() + hb->pageStep() / 2);
      else hb->triggerAction(QAbstractSlider::SliderSingleStepAdd);
      return;
    case Qt::Key_C:
      if (ctrl) OnEditCopy();
      return;
    case Qt::Key_X:
      if (ctrl) OnEditCut();
      return;
    case Qt::Key_Insert:
      if (ctrl) OnEditCopy();
      return;
    case Qt::Key_Delete:
      if (shift) OnEditCut();
      else OnDelete();
      return;
    case Qt::Key_Plus:
    case Qt::Key_Minus:
      if (ctrl && keypad)
        K7App()->ZoomFont(e->key() == Qt::Key_Plus ? 10 : -10, QDateTime::currentMSecsSinceEpoch());
      return;
    default: QAbstractScrollArea::keyPressEvent(e);
  }
}

void CListWnd::wheelEvent(QWheelEvent* e) {
  const int delta = e->angleDelta().y();
  if (delta == 0) return;
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const int n = WheelLines();
  QScrollBar* vb = verticalScrollBar();
  // A delta below 120, as fine-grained wheels send, still counts as one notch. A delta of -240 at
  // 3 lines of 16 pixels scrolls down 2 * 48 = 96 pixels.
  const int notches = std::max(1, std::abs(delta) / 120);
  const int step = ctrl ? vb->pageStep() / 2 : m_nLineHeight * n;
  ScrollToY(vb->value() + (delta > 0 ? -1 : 1) * step * notches);
  e->accept();
}

// Walks up from the list and accepts the focus on the list itself, on an ancestor, or on a sibling
// that comes earlier in the parent's child list. Later siblings and widgets nested inside a
// sibling don't count, so child order matters here.
bool CListWnd::FocusIsNear() const {
  const QWidget* f = QApplication::focusWidget();
  if (!f) return false;
  for (const QWidget* w = this; w; w = w->parentWidget()) {
    if (w == f) return true;
    if (const QWidget* p = w->parentWidget()) {
      for (const QObject* sib : p->children()) {
        if (sib == w) break;
        if (sib == f) return true;
      }
    }
  }
  return false;
}

int CListWnd::LineAt(const QPoint& pt) {
  const QRect list = GetListRect();
  if (!list.contains(pt)) return -1;
  const int n = GetLineCount();
  if (n <= 0) return -1;
  // Points in the blank space below the rows give the last row: with 3 rows of 16 pixels, a point
  // 100 pixels down computes 6 and is clamped to 2.
  return std::clamp((m_nScrollY + pt.y() - list.top()) / m_nLineHeight, 0, n - 1);
}

void CListWnd::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  // Dragging with the left button scrolls the view, so it starts only when there is something to
  // scroll vertically.
  if (e->button() == Qt::LeftButton && verticalScrollBar()->isVisible()) {
    m_bCaptured = true;
    m_ptDrag = e->position().toPoint();
  }
  m_bDragged = false;
  QAbstractScrollArea::mousePressEvent(e);
}

void CListWnd::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pt = e->position().toPoint();
  if (m_bCaptured && (e->buttons() & Qt::LeftButton)) {
    const int oldY = m_nScrollY, oldX = m_nScrollX;
    ScrollToY(verticalScrollBar()->value() + (m_ptDrag.y() - pt.y()));
    // The reference point moves on only when the view really moved. At either end of the range it
    // stays put, and a press without any scrolling remains a click.
    if (m_nScrollY != oldY) {
      m_ptDrag.setY(pt.y());
      m_bDragged = true;
    }
    ScrollToX(horizontalScrollBar()->value() + (m_ptDrag.x() - pt.x()));
    if (m_nScrollX != oldX) {
      m_ptDrag.setX(pt.x());
      m_bDragged = true;
    }
    viewport()->setCursor(m_bDragged ? Qt::SizeAllCursor : Qt::ArrowCursor);
    return;
  }
  if (!isEnabled()) return;
  const int row = LineAt(pt);
  // The hot row follows the pointer only while the focus is near, so passing over the list from
  // elsewhere leaves the highlight alone. It stays on its row when the pointer leaves.
  if (row >= 0 && FocusIsNear() && row != m_nHotLine) {
    m_nHotLine = row;
    viewport()->update();
  }
  // Hand cursor over openable rows.
  bool openable = false;
  // A row of -1 fails the first test, because m_nFirstCached is never negative.
  if (row >= m_nFirstCached && row - m_nFirstCached < m_Lines.size())
    openable = RowAttribute(m_Lines[row - m_nFirstCached]) & 0x01;
  viewport()->setCursor(openable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void CListWnd::mouseReleaseEvent(QMouseEvent* e) {
  // The flag is saved before the reset: a release that ends a drag must not open the row under the
  // pointer.
  const bool wasDragged = m_bDragged;
  m_bCaptured = false;
  m_bDragged = false;
  viewport()->setCursor(Qt::ArrowCursor);
  if (e->button() != Qt::LeftButton || wasDragged) return;
  const int row = LineAt(e->position().toPoint());
  if (row < 0) return;
  QStringList rows;
  if (row >= m_nFirstCached && row - m_nFirstCached < m_Lines.size())
    rows << m_Lines[row - m_nFirstCached];
  else if (!GetLines(row, 1, rows) || rows.isEmpty())
    return;
  if (RowAttribute(rows.front()) & 0x01) OpenLine(row);
}

void CListWnd::leaveEvent(QEvent* e) { QAbstractScrollArea::leaveEvent(e); }

// The caller owns the menu through the parent it passes. Each item is enabled by the same
// conditions as the matching focus command.
QMenu* CListWnd::CreateContextMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  const bool any = GetLineCount() > 0;
  auto add = [&](int id, unsigned textId, bool enabled, std::function<void()> fn) {
    QAction* a = menu->addAction(LoadK7String(textId));
    a->setObjectName(QStringLiteral("cmd_%1").arg(id));
    a->setEnabled(enabled);
    connect(a, &QAction::triggered, this, std::move(fn));
  };
  add(kCmdDelete, kIdsDelete, bool(m_deleteHandler) || any, [this] { OnDelete(); });
  menu->addSeparator();
  add(kCmdCut, kIdsCut, any, [this] { OnEditCut(); });
  add(kCmdCopy, kIdsCopy, any, [this] { OnEditCopy(); });
  menu->addSeparator();
  add(kCmdAbout, kIdsAbout, K7Commands().HasHandler(kCmdAbout), [] { K7Commands().Execute(kCmdAbout); });
  return menu;
}

void CListWnd::contextMenuEvent(QContextMenuEvent* e) {
  QMenu* menu = CreateContextMenu(this);
  // popup returns at once while the menu is still open, so the menu lives on the heap and deletes
  // itself on closing.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(e->globalPos());
}

// ---- Clipboard -------------------------------------------------------------------------------

void CListWnd::OnEditCopy() {
  // Copies the whole list in the ExportText layout; as that method is virtual, a derived class
  // that changes it changes Copy too.
  if (GetLineCount() <= 0) return;
  QString text;
  QTextStream out(&text);
  ExportText(out, QString());
  out.flush();
  if (!text.isEmpty())
    if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(text);
}

void CListWnd::OnEditCut() {
  if (GetLineCount() <= 0) return;
  // The copy comes before the question, so the clipboard holds the rows even when ConfirmClear
  // refuses.
  OnEditCopy();
  if (ConfirmClear()) Reload();
}

void CListWnd::OnDelete() {
  // A host's handler takes over completely: neither the row count nor ConfirmClear is consulted.
  if (m_deleteHandler) {
    m_deleteHandler();
    return;
  }
  if (GetLineCount() > 0 && ConfirmClear()) Reload();
}

// ---- Exports ---------------------------------------------------------------------------------

void CListWnd::ReportProgress(const char* tag, int percent, int* last) {
  // One text per percent, not per row: a million rows must not post a million texts.
  if (percent == *last) return;
  *last = percent;
  SetStatusBarInfoText(0, QStringLiteral("%s %d%%"), QString::fromLatin1(tag), percent);
}

bool CListWnd::FetchCells(int index, CLWStrArr& cells) {
  QStringList fetched;
  if (!GetLines(index, 1, fetched) || fetched.isEmpty()) return false;
  SplitLine(fetched.front(), cells);
  return true;
}

// The header decides the number of columns: further cells in a row are left out and missing ones
// become a quoted blank. Rows that can't be read are skipped.
void CListWnd::ExportCsv(QTextStream& out, const QString& prefix) {
  CLWStrArr header;
  GetHeaderColumns(header);
  const int k = int(header.size());
  out << prefix;
  for (const QString& h : header) out << CsvQuote(h) << ',';
  out << "\r\n";
  const int rows = GetLineCount();
  int last = -1;
  for (int i = 0; i < rows; ++i) {
    CLWStrArr cells;
    if (!FetchCells(i, cells)) continue;
    out << prefix;
    for (int c = 0; c < k; ++c) out << CsvQuote(cells.GetCell(c)) << ',';
    out << "\r\n";
    // The 64-bit factor keeps 100 * (i + 1) from overflowing an int, which would happen beyond
    // some 21 million rows.
    ReportProgress("CSV", int(100LL * (i + 1) / rows), &last);
  }
  SetStatusBarInfoText(0, QString());
}

void CListWnd::ExportHtml(QTextStream& out) {
  auto hex = [](int index) {
    return QStringLiteral("#%1").arg(GetPaletteColorHtml(index, false), 6, 16, QLatin1Char('0')).toUpper();
  };
  // A single blank is what GetCell returns for a missing cell; as a non-breaking space it keeps
  // the table cell from being empty.
  auto cellText = [](const QString& s) {
    return s == QLatin1String(" ") ? QStringLiteral("&nbsp;") : HtmlEscape(s);
  };
  out << "<TABLE SUMMARY=\"&nbsp;\" BORDER=1 BORDERCOLOR=" << hex(3) << " BGCOLOR=" << hex(1)
      << " CELLSPACING=0 CELLPADDING=2>\r\n<TR>\r\n";
  CLWStrArr header;
  GetHeaderColumns(header);
  const int k = int(header.size());
  for (const QString& h : header)
    out << "<TD BGCOLOR=" << hex(52) << "><FONT SIZE=-1 COLOR=" << hex(50) << ">" << cellText(h)
        << "</FONT></TD>";
  out << "</TR>\r\n";
  const int rows = GetLineCount();
  int last = -1;
  for (int i = 0; i < rows; ++i) {
    CLWStrArr cells;
    if (!FetchCells(i, cells)) continue;
    out << "<TR><TD BGCOLOR=" << hex(51) << "><FONT SIZE=-1 COLOR=" << hex(49) << ">"
        << cellText(cells.GetCell(0)) << "</FONT></TD>";
    for (int c = 1; c < k; ++c) out << "<TD><FONT SIZE=-1>" << cellText(cells.GetCell(c)) << "</FONT></TD>";
    out << "</TR>\r\n";
    ReportProgress("HTML", int(100LL * (i + 1) / rows), &last);
  }
  out << "</TABLE>\r\n";
  SetStatusBarInfoText(0, QString());
}

// Reads all rows twice, first to find the widest text of each column in characters and then to
// write. Widths 3 and 5 give the rule +---+-----+. Progress runs from 0 to 50 in the first pass
// and on to 100 in the second.
void CListWnd::ExportText(QTextStream& out, const QString& prefix) {
  CLWStrArr header;
  GetHeaderColumns(header);
  const int k = std::min(int(header.size()), int(kMaxTextColumns));
  std::vector<int> width(size_t(k), 0);
  for (int c = 0; c < k; ++c) width[size_t(c)] = int(header[c].size());
  const int rows = GetLineCount();
  int last = -1;
  for (int i = 0; i < rows; ++i) {
    CLWStrArr cells;
    if (!FetchCells(i, cells)) continue;
    for (int c = 0; c < k; ++c) width[size_t(c)] = std::max(width[size_t(c)], int(cells.GetCell(c).size()));
    ReportProgress("TXT", int(50LL * (i + 1) / rows), &last);
  }
  auto rule = [&] {
    out << prefix << '+';
    for (int c = 0; c < k; ++c) out << QString(width[size_t(c)], QLatin1Char('-')) << '+';
    out << "\r\n";
  };
  auto row = [&](const CLWStrArr& cells) {
    out << prefix << '|';
    // leftJustified pads but doesn't cut, so a row that grew between the two passes is written in
    // full and sticks out of the frame.
    for (int c = 0; c < k; ++c) out << cells.GetCell(c).leftJustified(width[size_t(c)]) << '|';
    out << "\r\n";
  };
  rule();
  CLWStrArr titles;
  for (int c = 0; c < k; ++c) titles << header[c];
  row(titles);
  rule();
  for (int i = 0; i < rows; ++i) {
    CLWStrArr cells;
    if (!FetchCells(i, cells)) continue;
    row(cells);
    ReportProgress("TXT", int(50LL * (i + 1) / rows) + 50, &last);
  }
  rule();
  SetStatusBarInfoText(0, QString());
}

// QSaveFile writes to a temporary file, and commit puts it in place of the target. On an early
// failure commit isn't reached and an existing file keeps its content. The prefix has no effect on
// HTML.
bool CListWnd::ExportToFile(const QString& path, ExportFormat format, const QString& prefix) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  QTextStream out(&file);
  out.setEncoding(QStringConverter::Utf16LE);
  out.setGenerateByteOrderMark(true);
  switch (format) {
    case ExportFormat::Csv: ExportCsv(out, prefix); break;
    case ExportFormat::Html: ExportHtml(out); break;
    case ExportFormat::Text: ExportText(out, prefix); break;
  }
  // The stream buffers text, so it must be flushed before the status is checked and the file
  // committed.
  out.flush();
  return out.status() == QTextStream::Ok && file.commit();
}
