/*
 * Lays out the rows of a SchweissDaten model as a grid of cells, paints them into a cached image
 * or onto a given painter, and exports the same grid as HTML, text or CSV. Layout copies the
 * model's rows, resolves their grid positions, measures widths through a cache and derives a pixel
 * rectangle per cell; drawing, hit testing and the exports work from these copies and rectangles.
 * The model formats the values and supplies the state bits, which Redraw compares with the last
 * drawn ones to repaint just the cells that changed. Fonts must exist before a layout, and a new
 * layout makes the cached image stale.
 */
#include "partdata/PartTable.h"

#include "core/CK7ToolApp.h"
#include "core/K7Draw.h"
#include "partdata/PartEnvironment.h"
#include "partdata/PartFormat.h"
#include "partdata/PartRecord.h"
#include "partdata/SchweissDaten.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextStream>

#include <algorithm>

namespace {

// Palette indexes for Color(). ExportHtml replaces the table, value and inverse backgrounds by
// fixed print colours.
constexpr int kColText = 49, kColInverseText = 50, kColValueBack = 51, kColInverseBack = 52,
              kColTableBack = 53, kColEmboss1 = 55, kColEmboss2 = 56, kColDiffersReference = 58,
              kColDiffersLoaded = 59;

enum { kAlignLeft = 0, kAlignCentre = 1, kAlignRight = 2 };

// Types whose cells never show anything (only their frame is drawn).
bool NothingDrawn(int type) {
  // For these types PrepareCellText answers x = -1, by which DrawCell stops before the text and
  // the HTML and CSV exports skip the cell.
  return type > kPtLast || type == kPtNothing18 || (type >= 51 && type <= 58) ||
         (type >= 65 && type <= 68);
}

// Falls back to 120 without an application object or a positive size, so CreateFonts stores a size
// above zero and Layout's test for size 0 can tell that no fonts exist yet.
int ApplicationFontSize() {
  const CK7ToolApp* app = K7App();
  const int size = app ? app->GetFontSize() : 0;
  return size > 0 ? size : 120;
}

// Packed date-time of 2000-10-20 20:50, the sample of the date and time cells.
constexpr uint32_t kSampleDateTime = (2000u << 20) | (10u << 16) | (20u << 11) | (20u << 6) | 50u;

// Looks at each source character once, so the ampersand that starts an inserted entity is not
// escaped a second time.
QString HtmlEscape(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '&': out += QLatin1String("&amp;"); break;
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      case '"': out += QLatin1String("&quot;"); break;
      default: out += c;
    }
  }
  return out;
}

// Packs the channels as RRGGBB and pads to six digits, so leading zeros survive: red 0, green 10,
// blue 255 gives #000AFF.
QString HtmlColor(const QColor& c) {
  return QStringLiteral("#%1").arg(uint((c.red() << 16) | (c.green() << 8) | c.blue()), 6, 16,
                                   QLatin1Char('0')).toUpper();
}

// A CSV field: always quoted, an embedded quotation mark doubled, so separators, quotes and
// line breaks inside a text cannot split the field.
QString CsvField(const QString& text) {
  // The text a"b leaves as "a""b", and an empty text as a pair of quotation marks.
  QString out = text;
  out.replace(QLatin1Char('"'), QLatin1String("\"\""));
  return QLatin1Char('"') + out + QLatin1Char('"');
}

}  // namespace

// The model is used without a null check, so it has to exist and outlive the table.
CPartTable::CPartTable(SchweissDaten* model) : m_model(model) {}

// An index outside the copied rows, such as the -1 of a missed HitTest, answers a shared default
// row instead of reading past the vector.
const ParamDesc& CPartTable::GridRow(int row) const {
  static const ParamDesc kNone;
  return row >= 0 && size_t(row) < m_grid.size() ? m_grid[size_t(row)] : kNone;
}

QRect CPartTable::CellRect(int row) const {
  return row >= 0 && size_t(row) < m_rects.size() ? m_rects[size_t(row)] : QRect();
}

// ---------------------------------------------------------------------------------------------
// Fonts and layout

void CPartTable::CreateFonts(int size) {
  if (size <= 0) size = ApplicationFontSize();
  m_fonts.size = size;
  // The fixed faces ask for the cell height, which our font helper reads from the same size.
  m_fonts.normal = CreateFaceFontHandle(size, QStringLiteral("Verdana"), false);
  m_fonts.fixed = CreateFaceFontHandle(size, QStringLiteral("Lucida Sans Typewriter"), false);
  m_fonts.bold = CreateFaceFontHandle(size, QStringLiteral("Verdana"), true);
  m_fonts.boldFixed = CreateFaceFontHandle(size, QStringLiteral("Lucida Sans Typewriter"), true);
  // The cached widths were measured with the previous fonts and would give wrong columns at the
  // new size.
  m_widthCache.clear();
  m_widthCache.reserve(4096);
}

// Layout widths are taken in the normal font whatever face the cell is drawn in. The text types 71
// to 84, which may use a fixed or bold face, are sized by a run of W instead of their own text.
int CPartTable::TextWidth(const QString& text) const {
  return QFontMetrics(m_fonts.normal).horizontalAdvance(text);
}

// Rewrites the copied rows in place and in order, since a row may refer to the one before it.
// Afterwards the positions are absolute, clamped grid indexes, on which the layout and the exports
// rely.
void CPartTable::ResolveRows() {
  // "Run" position: first column and row of the last absolute row. Negative values count back
  // from the previous row's last column or row.
  int runColumn = 0, runRow = 0;
  int prevLastColumn = 0, prevLastRow = 0;
  for (ParamDesc& d : m_grid) {
    if (d.flags & kPfRelative) {
      // A first column of -1 is the previous row's last column and -2 the one after it: with a
      // last column of 4, 4 + 1 - 1 = 4 and 4 + 2 - 1 = 5. A value of zero or more is an offset
      // from the run position.
      d.firstColumn = d.firstColumn < 0 ? prevLastColumn - d.firstColumn - 1 : runColumn + d.firstColumn;
      d.firstRow = d.firstRow < 0 ? prevLastRow - d.firstRow - 1 : runRow + d.firstRow;
      // In a relative row a last column of zero or more is a count, not a position: a first column
      // resolved to 5 with a count of 2 ends at 5 + 2 - 1 = 6. Hence the first column must be
      // resolved before this line.
      d.lastColumn = d.lastColumn < 0 ? prevLastColumn - d.lastColumn - 1 : d.firstColumn + d.lastColumn - 1;
      d.lastRow = d.lastRow < 0 ? prevLastRow - d.lastRow - 1 : d.firstRow + d.lastRow - 1;
      d.flags &= ~uint32_t(kPfRelative);
    } else {
      if (d.firstColumn < 0) d.firstColumn = prevLastColumn - d.firstColumn - 1;
      if (d.lastColumn < 0) d.lastColumn = prevLastColumn - d.lastColumn - 1;
      if (d.firstRow < 0) d.firstRow = prevLastRow - d.firstRow - 1;
      if (d.lastRow < 0) d.lastRow = prevLastRow - d.lastRow - 1;
      // Set by absolute rows alone, so a series of relative rows shares one origin. The value is
      // taken before the clamp below.
      runColumn = d.firstColumn;
      runRow = d.firstRow;
    }
    // The column and row tables have fixed sizes: a row outside them is pulled in.
    d.firstColumn = std::clamp(d.firstColumn, 0, kMaxColumns - 1);
    // The lower limit is the first column after its own clamp, so last >= first holds from here
    // on. The span arithmetic in Layout and the exports depends on that.
    d.lastColumn = std::clamp(d.lastColumn, d.firstColumn, kMaxColumns - 1);
    d.firstRow = std::clamp(d.firstRow, 0, kMaxGridRows - 1);
    d.lastRow = std::clamp(d.lastRow, d.firstRow, kMaxGridRows - 1);
    prevLastColumn = d.lastColumn;
    prevLastRow = d.lastRow;
  }
}

// Key under which Layout stores a cell's width, built for most cached types from the type in the
// top byte and low bytes of the arguments. The answer 0 means that the width is not cached and the
// cell is measured at each layout.
uint32_t CPartTable::CellKey(int row) const {
  const ParamDesc& d = m_grid[size_t(row)];
  const uint32_t t = d.type, a1 = d.arg1 & 0xFF, a2 = d.arg2 & 0xFF, o = d.offset & 0xFF;
  switch (d.type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
    case 29: case 31: case 32: case 33: case 34: case 35: case 42: case 43: case 46: case 48:
    case 59: case 60: case 61: case 62: case 63: case 64: case 69: case 70: case 86:
      return (t << 24) | (a2 << 16) | (a1 << 8);
    case 14: case 15: case 23: case 24:
      return (t << 24) | (a2 << 16);
    case 16: case 17: case 20: case 25: case 26: case 27: case 40: case 41: case 44: case 45:
      return t << 24;
    case kPtCaption: {
      // The whole caption index (up to 292) and whether an alternative text is shown, so that
      // captions with equal low bytes or switched units never share a width.
      const bool imperial = !CPartEnvironment::Get().MetricUnits() &&
                            (d.flags & (kPfImperialCfh | kPfImperialInch));
      const bool startSeq = d.arg1 == 17 && m_model->Kind() < 9 &&
                            m_model->Record().HasMode(0x04);
      // The index stays far below 0x8000, so the extra bit cannot collide with it: index 292 is
      // 0x124, or 0x8124 with the alternative text.
      return (t << 16) | d.arg1 | ((imperial || startSeq) ? 0x8000u : 0u);
    }
    case 36: case 47:
      return (t << 24) | (a2 << 16) | (a1 << 8) | o;
    case kPtFrequency: {
      const CDerivedValues dv = m_model->Derived();
      const int s = d.Step();
      return uint32_t(dv.PulseTime(s)) * 256u + uint32_t(dv.BaseTime(s));
    }
    default:
      if (d.type >= 71 && d.type <= 84) return (t << 24) | (a2 << 16);
      return 0;
  }
}

// Answers 0 both for a cell that is not cached and for one not measured since the fonts last
// changed. A stored width already includes the 8 pixels of padding.
int CPartTable::CachedWidth(int row) const {
  const uint32_t key = CellKey(row);
  return key ? m_widthCache.value(key, 0) : 0;
}

// Text width in pixels, without padding, that the cell needs. Many types are measured by a fixed
// sample text, so their columns keep their width when the value changes.
int CPartTable::MeasureCell(int row) {
  const ParamDesc& d = m_grid[size_t(row)];
  const int a1 = d.arg1, a2 = d.arg2;
  auto widest = [this](std::initializer_list<QString> texts) {
    int w = 0;
    for (const QString& t : texts) w = std::max(w, TextWidth(t));
    return w;
  };
  auto caption = [](int index) { return PartString(60001u + unsigned(index)); };
  // Widest FormatValue over the values 0..n of the cell's byte (restored afterwards).
  auto widestValue = [this, row, &d](int n) {
    // The trial values are written into the model's own record, because FormatValue takes a row
    // and no value. Without the write-back at the end the part would keep the last trial value n.
    PartRecord& r = m_model->MutableRecord();
    const uint8_t saved = r.U8(d.offset);
    int w = 0;
    for (int v = 0; v <= n; ++v) {
      r.SetU8(d.offset, uint8_t(v));
      w = std::max(w, TextWidth(m_model->FormatValue(row)));
    }
    r.SetU8(d.offset, saved);
    return w;
  };
  auto repeatedW = [this](int n) { return TextWidth(QString(n, QLatin1Char('W'))); };
  switch (d.type) {
    case 1: case 2: case 32: case 62: case 70: return TextWidth(QStringLiteral("888"));
    case 3: case 20: case 35: case 40: return TextWidth(QStringLiteral("1000"));
    case 4: case 5: case 6: case 7: case 16: case 33: case 34: case 41: case 61: case 63:
    case 64: case 69:
      return TextWidth(QStringLiteral("88,8"));
    case 8: case 31: case 44: return TextWidth(QStringLiteral("-8,88"));
    case 9: case 10: case 29: case 60: case 86: return TextWidth(QStringLiteral("100,0"));
    case 17: return TextWidth(QStringLiteral("8,88"));
    case 19: return TextWidth(QStringLiteral("8,8"));
    // The cell's byte holds 255 at most; a larger limit would wrap around and try the same values
    // again.
    case 11: case 12: case 13: return widestValue(std::min(a2, 255));
    case 22: {
      const int n = (d.flags2 & kPf2Contrast) ? 8 : m_model->Record().U8(2);
      return widestValue(n);
    }
    case 14: return widest({PartString(60300u + unsigned(a2)), PartString(60301u + unsigned(a2))});
    case 15: case 23: case 24: return a2 * TextWidth(QStringLiteral("W"));
    case 21: return TextWidth(m_model->FormatValue(row));
    case 25: return TextWidth(FormatPackedDate(kSampleDateTime));
    case 26: return TextWidth(FormatPackedTime(kSampleDateTime));
    case 27: return TextWidth(QStringLiteral("K7Tool 8.8.8.8--"));
    case 28: return widest({PartString(60407), PartString(60408), PartString(60409)});
    case 30: return widest({PartString(60132), PartString(60140)});
    case 36: return widest({caption(a1), caption(a2), caption(d.offset)});
    case 37: {
      int w = 0;
      // These are the kinds that ProcessIndex lists; the three TIG captions are measured for type
      // 28.
      for (int kind : {0, 1, 2, 4, 5, 8, 9}) w = std::max(w, TextWidth(PartString(ProcessCaptionId(kind))));
      return w;
    }
    case 38: return widest({PartString(60043), PartString(60152)});
    case 39: return TextWidth(QStringLiteral("Device 88 8.88"));
    case 42: return widest({PartString(61234), QStringLiteral("8,8")});
    case 43: return TextWidth(QStringLiteral("88888"));
    case 45: return TextWidth(QStringLiteral("-8.8"));
    case 46: return TextWidth(QStringLiteral("88"));
    case 47: return widest({caption(a1), caption(a2)});
    case 48: return TextWidth(QStringLiteral(" 100,0"));
    case 49: return TextWidth(QStringLiteral("8888.8"));
    case 50: return TextWidth(QStringLiteral("Regel aktiv"));
    case 59: return TextWidth(m_model->Kind() == kKindRpvZ ? QStringLiteral("28.8") : QStringLiteral("28"));
    case 83: case 84: return repeatedW(std::min<int>(m_model->FreeText(d.type - 83).size(), 30));
    default:
      if (d.type >= 71 && d.type <= 82) {
        // Sized by the current text, within limits: up to 3 characters count as 4, while 100
        // characters count as 64 for types 71 to 78 and as 20 for types 79 to 82.
        const int limit = d.type <= 78 ? 64 : 20;
        const int len = int(m_model->FormatValue(row).size());
        return repeatedW(len <= 3 ? 4 : std::min(len, limit));
      }
      return 0;
  }
}

// Calls visit with the indexes of the opening and closing cell of each group. A style of
// 0x20000000 closes group 1, so the walk back looks for bit 25, 0x02000000. One cell may close
// several groups, which are then visited one after the other.
template <typename Visit>
void CPartTable::ForEachGroup(Visit visit) const {
  // Style bits 28-31 of a cell close groups 0-3; the group opens at the nearest earlier cell
  // (or the same one) with bit 24 + k. A close without an open is ignored.
  const int n = int(m_grid.size());
  for (int close = 0; close < n; ++close) {
    const uint32_t ends = (m_grid[size_t(close)].style >> 28) & 0xF;
    for (int k = 0; k < 4; ++k) {
      if (!(ends & (1u << k))) continue;
      int open = close;
      while (open >= 0 && !(m_grid[size_t(open)].style & (1u << (24 + k)))) --open;
      if (open >= 0) visit(open, close);
    }
  }
}

// Doubles the lines along the outside of each group. In the cells on that edge the single-line bit
// gives way to the double-line bit, for instance 0x04 to 0x40 on the left, as DrawCellBorder reads
// them.
void CPartTable::ApplyGroupEdges() {
  ForEachGroup([this](int open, int close) {
    const ParamDesc o = m_grid[size_t(open)], c = m_grid[size_t(close)];
    for (int i = open; i <= close; ++i) {
      ParamDesc& d = m_grid[size_t(i)];
      // Cells between open and close in row order need not lie inside the group's rectangle, so a
      // shared edge column alone is not enough; the cell's rows have to fit as well.
      const bool rowsInside = d.firstRow >= o.firstRow && d.lastRow <= c.lastRow;
      const bool columnsInside = d.firstColumn >= o.firstColumn && d.lastColumn <= c.lastColumn;
      if (d.firstColumn == o.firstColumn && rowsInside) d.style = (d.style & ~0x04u) | 0x40u;
      if (d.lastColumn == c.lastColumn && rowsInside) d.style = (d.style & ~0x08u) | 0x80u;
      if (d.firstRow == o.firstRow && columnsInside) d.style = (d.style & ~0x01u) | 0x10u;
      if (d.lastRow == c.lastRow && columnsInside) d.style = (d.style & ~0x02u) | 0x20u;
    }
  });
}

// Rebuilds the geometry from the model's current rows and answers the table size in pixels. The
// order matters: positions are resolved before columns are sized by span, and columns are sized
// before the rectangles are taken from them.
QSize CPartTable::Layout() {
  if (m_fonts.size == 0) CreateFonts(0);
  const int n = m_model->RowCount();
  m_grid.clear();
  m_grid.reserve(size_t(n));
  // Copies are needed because ResolveRows changes the positions and ApplyGroupEdges the styles.
  for (int i = 0; i < n; ++i) m_grid.push_back(m_model->Row(i));
  m_rects.assign(size_t(n), QRect());
  // The old states belong to cells of the previous grid and may not match the new indexes.
  m_drawnState.assign(size_t(n), kCellRedraw);
  m_bitmapValid = false;
  m_maxColumn = m_maxRow = -1;
  if (n == 0) {
    // Without rows m_maxColumn stays -1, which FindGridCell tests; the code below would use it as
    // an array index.
    m_size = QSize(0, 0);
    return m_size;
  }
  ResolveRows();

  std::vector<int> need(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const uint32_t key = CellKey(i);
    const auto it = key ? m_widthCache.constFind(key) : m_widthCache.constEnd();
    if (it != m_widthCache.constEnd()) {
      need[size_t(i)] = it.value();
    } else {
      // The 8 pixels are the 4 on either side that PrepareCellText keeps between the cell's edge
      // and its text. They are stored in the cache together with the width.
      need[size_t(i)] = MeasureCell(i) + 8;
      if (key) m_widthCache.insert(key, need[size_t(i)]);
    }
    m_maxColumn = std::max(m_maxColumn, m_grid[size_t(i)].lastColumn);
    m_maxRow = std::max(m_maxRow, m_grid[size_t(i)].lastRow);
  }

  // Rows: all as high as the normal font's text plus 4, 4 pixels apart.
  const int h = QFontMetrics(m_fonts.normal).height();
  int top = 7;
  // With a text height of 15, row 0 spans 7 to 26 and row 1 starts at 30. Rows without cells get
  // the same height, so a gap in the row numbers shows as blank space.
  for (int r = 0; r < kMaxGridRows; ++r) {
    m_rowTop[r] = top;
    m_rowBottom[r] = top + h + 4;
    top = m_rowBottom[r] + 4;
  }

  // Columns: cells of one column first, then of two, ...; a cell that needs more than its
  // columns give spreads the rest over them from the left.
  int width[kMaxColumns] = {};
  for (int span = 0; span <= m_maxColumn; ++span) {
    for (const ParamDesc& d : m_grid) {
      if (d.lastColumn - d.firstColumn != span) continue;
      const int i = int(&d - m_grid.data());
      int have = 0;
      for (int c = d.firstColumn; c <= d.lastColumn; ++c) have += width[c];
      int missing = need[size_t(i)] - have;
      if (missing <= 0) continue;
      // Dividing what is left by the columns left loses nothing to rounding: 10 pixels over 3
      // columns give 10 / 3 = 3, 7 / 2 = 3 and 4 / 1 = 4.
      for (int c = d.firstColumn, left = span + 1; c <= d.lastColumn; ++c, --left) {
        const int add = missing / left;
        width[c] += add;
        missing -= add;
      }
    }
  }
  int left = 8;
  for (int c = 0; c < kMaxColumns; ++c) {
    m_columnLeft[c] = left;
    // A column that no cell widened still gets 5 pixels. Left edges therefore rise from column to
    // column, and FindGridCell can find a column by its edge.
    m_columnRight[c] = left + std::max(width[c], 5);
    left = m_columnRight[c] + 6;
  }

  ApplyGroupEdges();
  for (int i = 0; i < n; ++i) {
    const ParamDesc& d = m_grid[size_t(i)];
    // QRect built from two points includes both corners, hence the - 1. So left() + width() is
    // m_columnRight again, the value that ExportHtml hands to FindGridCell.
    m_rects[size_t(i)] = QRect(QPoint(m_columnLeft[d.firstColumn], m_rowTop[d.firstRow]),
                               QPoint(m_columnRight[d.lastColumn] - 1, m_rowBottom[d.lastRow] - 1));
  }
  m_size = QSize(m_columnRight[m_maxColumn] + 8, m_rowBottom[m_maxRow] + 7);
  return m_size;
}

// Ends a rendering at another size: CreateFonts(0) returns to the application's font size and
// empties the width cache, so Layout measures the cells anew.
void CPartTable::RestoreApplicationLayout() {
  CreateFonts(0);
  Layout();
}

// ---------------------------------------------------------------------------------------------
// Hit testing and navigation

int CPartTable::HitTest(int x, int y, QRect* rect) {
  // Cell rectangles count from the table's corner, so the point is moved by the origin of the last
  // Draw call, and a found rectangle is moved back. A point in the gap between cells hits nothing.
  const QPoint p(x - m_origin.x(), y - m_origin.y());
  for (int i = 0; i < RowCount(); ++i) {
    if (!m_rects[size_t(i)].contains(p)) continue;
    // A cell that cannot be edited does not end the search, so an editable cell overlapping it can
    // still be found.
    if (!(m_model->GetCellFlags(i) & kCellEditable)) continue;
    if (rect) *rect = m_rects[size_t(i)].translated(m_origin);
    return i;
  }
  return -1;
}

// Answers the rectangle in the same coordinates as HitTest. When the result is false, *rect is
// left as it was.
bool CPartTable::GetCellRect(int row, QRect* rect) {
  if (row < 0 || row >= RowCount() || !(m_model->GetCellFlags(row) & kCellEditable)) return false;
  if (rect) *rect = m_rects[size_t(row)].translated(m_origin);
  return true;
}

// Walks the rows in a ring and answers the next editable one, or -1 if there is none. The n-th
// step comes back to the starting row, so a sole editable cell answers itself. Direction 0 just
// checks the given row.
int CPartTable::NextEditableCell(int row, int direction) {
  const int n = RowCount();
  if (n == 0) return -1;
  auto editable = [this](int i) { return (m_model->GetCellFlags(i) & kCellEditable) != 0; };
  if (direction == 0) return row >= 0 && row < n && editable(row) ? row : -1;
  const int step = direction > 0 ? 1 : -1;
  // From outside the rows the walk starts at the end it enters from.
  int i = row < 0 || row >= n ? (step > 0 ? -1 : n) : row;
  for (int k = 0; k < n; ++k) {
    // Adding n keeps the sum from going negative: with 5 rows, one step back from row 0 is (0 - 1
    // + 5) % 5 = 4, and a step back from the outside start 5 is 9 % 5 = 4 as well.
    i = (i + step + n) % n;
    if (editable(i)) return i;
  }
  return -1;
}

bool CPartTable::FindGridCell(int left, int right, int top, int* column, int* gridRow,
                              int* span) const {
  // Turns pixel edges back into a grid position by exact comparison with the layout's tables. The
  // edges must therefore come from the current layout, without the origin, and right is the first
  // pixel after the cell.
  if (m_maxColumn < 0) return false;
  int c = -1, r = -1;
  for (int j = 0; j <= m_maxColumn && c < 0; ++j)
    if (m_columnLeft[j] == left) c = j;
  for (int j = 0; j <= m_maxRow && r < 0; ++j)
    if (m_rowTop[j] == top) r = j;
  if (c < 0 || r < 0) return false;
  // If no column ends at right, the scan below stops at the last possible column and the span
  // reaches that far.
  int last = c;
  while (last < kMaxColumns - 1 && m_columnRight[last] != right) ++last;
  if (column) *column = c;
  if (gridRow) *gridRow = r;
  if (span) *span = last - c + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Drawing

QColor CPartTable::Color(int index) const {
  QColor c = K7ColorToQColor(GetPaletteColor(index, m_screenColors));
  if (m_model->IsReadOnly()) {
    // Narrows each channel's range for a read-only model: 0 becomes 64, and 255 becomes 255 * 37 /
    // 64 + 64 = 211.
    auto dim = [](int v) { return v * 37 / 64 + 64; };
    c = QColor(dim(c.red()), dim(c.green()), dim(c.blue()));
  }
  return c;
}

// Chooses anchor, alignment, font and colour indexes from the type and its arguments, for drawing
// and for the HTML export alike. x is the left end, the middle or the right end of the text,
// depending on the alignment; y is the top of the text line.
CPartTable::CTextSetup CPartTable::PrepareCellText(int row, const QRect& rect, bool shown) const {
  const ParamDesc& d = m_grid[size_t(row)];
  CTextSetup s;
  s.y = rect.top() + 2;
  s.font = &m_fonts.normal;
  s.textColor = kColText;
  // A hidden value cell takes the table background instead of the value background. The inverse
  // setup below can still replace either.
  s.backColor = shown && (m_model->Row(row).flags & kPfValue) ? kColValueBack : kColTableBack;
  const int left = rect.left() + 4, right = rect.left() + rect.width() - 4,
            centre = rect.left() + rect.width() / 2;
  auto inverse = [&s](const QFont* font) {
    s.textColor = kColInverseText;
    s.backColor = kColInverseBack;
    s.font = font;
  };
  const int t = d.type;
  if (NothingDrawn(t)) {
    s.x = s.y = -1;
    return s;
  }
  switch (t) {
    case 7: case 10: case 11: case 12: case 13: case 22: case 25: case 26: case 28: case 32:
    case 37: case 50:
      s.x = centre, s.align = kAlignCentre;
      break;
    case kPtFlag:
      if (d.arg1 & 0x20) s.x = right, s.align = kAlignRight;
      else s.x = centre, s.align = kAlignCentre;
      if (d.arg1 & 0x10) inverse(&m_fonts.bold);
      break;
    case 21: case 30: case 38:
      // Centre wins if both alignment bits are set: arg2 = 0x07 gives centred text in inverse
      // bold.
      if (d.arg2 & 0x04) s.x = centre, s.align = kAlignCentre;
      else if (d.arg2 & 0x02) s.x = right, s.align = kAlignRight;
      else s.x = left, s.align = kAlignLeft;
      if (d.arg2 & 0x01) inverse(&m_fonts.bold);
      break;
    case 27: case 36: case 39: case 47: case 85:
      s.x = left, s.align = kAlignLeft;
      break;
    default:
      if (t == 15 || t == 23 || t == 24 || (t >= 71 && t <= 84)) {
        s.x = left, s.align = kAlignLeft;
        // The two low bits of arg1 pick the look: 0 is the fixed face, 1 fixed bold and inverse, 2
        // the normal face, 3 bold and inverse.
        const bool fixed = !(d.arg1 & 0x02);
        s.font = fixed ? &m_fonts.fixed : &m_fonts.normal;
        if (d.arg1 & 0x01) inverse(fixed ? &m_fonts.boldFixed : &m_fonts.bold);
      } else {
        s.x = right, s.align = kAlignRight;
      }
  }
  return s;
}

// The low four bits of style are single lines at the top, bottom, left and right; the next four
// are the same edges doubled. So 0x0F is a full single frame and 0xF0 a full double one.
void CPartTable::DrawCellBorder(QPainter& p, const QRect& r, const QColor& color,
                                uint32_t style) const {
  // One-pixel lines inside the rectangle; a double edge adds a second line inwards.
  p.setPen(QPen(color, 1, Qt::SolidLine, Qt::SquareCap));
  const int l = r.left(), t = r.top(), rt = r.right(), b = r.bottom();
  if (style & 0x10) p.drawLine(l, t, rt, t), p.drawLine(l, t + 1, rt, t + 1);
  if (style & 0x20) p.drawLine(l, b, rt, b), p.drawLine(l, b - 1, rt, b - 1);
  if (style & 0x40) p.drawLine(l, t, l, b), p.drawLine(l + 1, t, l + 1, b);
  if (style & 0x80) p.drawLine(rt, t, rt, b), p.drawLine(rt - 1, t, rt - 1, b);
  if (style & 0x01) p.drawLine(l, t, rt, t);
  if (style & 0x02) p.drawLine(l, b, rt, b);
  if (style & 0x04) p.drawLine(l, t, l, b);
  if (style & 0x08) p.drawLine(rt, t, rt, b);
}

// Widens the cell by half of the 6 pixel column gap and half of the 4 pixel row gap, so the frames
// of neighbouring cells touch without overlapping.
QRect CPartTable::FrameRect(int row) const {
  return m_rects[size_t(row)].adjusted(-3, -2, 3, 2);
}

// Paints one cell from its background up: fill, border, difference frames, corner mark, text. As
// the fill covers the whole frame, a cell can be repainted in place without touching its
// neighbours.
void CPartTable::DrawCell(QPainter& p, int row, uint32_t state) {
  const QRect rect = m_rects[size_t(row)];
  const ParamDesc& d = m_grid[size_t(row)];
  const bool shown = (state & kCellShown) != 0;
  const CTextSetup s = PrepareCellText(row, rect, shown);
  const QRect frame = FrameRect(row);
  // The frame reaches beyond the rectangle to which the text is clipped, so a clip must be off
  // while the frame is filled and edged.
  p.setClipping(false);
  p.fillRect(frame, Color(s.backColor));
  // A hidden cell leaves only the table background; cells that never show text keep their frame.
  if (shown || NothingDrawn(d.type)) DrawCellBorder(p, frame, Color(kColText), d.style & 0xFF);
  if (!shown || s.x < 0) return;

  const bool differsReference = state & kCellDiffersReference;
  const bool differsLoaded = state & kCellDiffersLoaded;
  // With both differences the reference colour takes the outer double frame, and the loaded colour
  // a single line on the cell's rectangle, drawn second so that it is not covered. Alone, either
  // gets the double frame.
  if (differsReference) {
    DrawCellBorder(p, rect.adjusted(-2, -1, 2, 1), Color(kColDiffersReference), 0xF0);
    if (differsLoaded) DrawCellBorder(p, rect, Color(kColDiffersLoaded), 0x0F);
  } else if (differsLoaded) {
    DrawCellBorder(p, rect.adjusted(-2, -1, 2, 1), Color(kColDiffersLoaded), 0xF0);
  }
  if (state & kCellAdjusted) {
    // Loading adjusted the value for the view only (the controller keeps its own until the
    // user changes the cell): a small amber corner, as a note on the cell.
    const int n = std::max(4, rect.height() / 3);
    // The sides of the corner are a third of the cell's height but at least 4 pixels: a cell 19
    // pixels high gets 6.
    const QPoint corner = rect.topRight() + QPoint(1, 0);
    const QPoint tri[3] = {corner, corner - QPoint(n, 0), corner + QPoint(0, n)};
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 140, 0));
    p.drawPolygon(tri, 3);
    p.setBrush(Qt::NoBrush);
  }

  const QString text = m_model->FormatValue(row);
  if (text.isEmpty()) return;
  // Keeps a text wider than its cell from running into the neighbours, as can happen where the
  // width was measured from a sample.
  p.setClipRect(rect);
  // Measures for the painter's device, whose resolution may differ from the screen's, and moves x
  // by the alignment: a centred text 40 wide at anchor 100 starts at 80. drawText expects the
  // baseline, so the ascent is added to the top.
  auto drawAt = [&](const QFont& font, const QColor& color, int dx, int dy) {
    p.setFont(font);
    p.setPen(color);
    const QFontMetrics fm(font, p.device());
    const int w = fm.horizontalAdvance(text);
    const int x = s.align == kAlignCentre ? s.x - w / 2 : s.align == kAlignRight ? s.x - w : s.x;
    p.drawText(QPoint(x + dx, s.y + fm.ascent() + dy), text);
  };
  if (state & kCellDimmed) {
    // Embossed: a shadow one pixel right and down (on screen only), then the text.
    const bool inverseText = Color(kColInverseText) == Color(s.textColor);
    const int shadow = inverseText ? kColEmboss1 : kColEmboss2;
    const int face = inverseText ? kColEmboss2 : kColEmboss1;
    if (m_screenColors) drawAt(inverseText ? m_fonts.bold : *s.font, Color(shadow), 1, 1);
    drawAt(*s.font, Color(face), 0, 0);
  } else {
    drawAt(*s.font, Color(s.textColor), 0, 0);
  }
  p.setClipping(false);
}

// Has to run before the cells are drawn. Their fills cover the frame where they touch it, and the
// double edges from ApplyGroupEdges draw it again there; along empty positions this frame is what
// remains.
void CPartTable::DrawGroupFrames(QPainter& p) {
  ForEachGroup([&](int open, int close) {
    const QRect frame = QRect(m_rects[size_t(open)].topLeft(), m_rects[size_t(close)].bottomRight())
                            .adjusted(-3, -2, 3, 2);
    DrawCellBorder(p, frame, Color(kColText), 0xF0);
  });
}

void CPartTable::DrawTable(QPainter& p) {
  p.fillRect(QRect(QPoint(0, 0), m_size), Color(kColTableBack));
  DrawGroupFrames(p);
  for (int i = 0; i < RowCount(); ++i) {
    // The state is refreshed before it is read, and the value used for drawing is remembered so
    // that Redraw can later tell which cells have changed.
    m_model->UpdateCellState(i);
    const uint32_t state = m_model->CellState(i);
    DrawCell(p, i, state);
    m_drawnState[size_t(i)] = state;
  }
}

// Lays out the model anew and paints the whole table. Without rows the image stays null and the
// flag stays false, so the next Bitmap call tries again.
void CPartTable::RenderBitmap() {
  Layout();
  m_bitmap = QImage();
  if (RowCount() == 0 || m_size.isEmpty()) return;
  m_bitmap = QImage(m_size, QImage::Format_RGB32);
  QPainter p(&m_bitmap);
  DrawTable(p);
  m_bitmapValid = true;
}

const QImage& CPartTable::Bitmap() {
  if (!m_bitmapValid) RenderBitmap();
  return m_bitmap;
}

QSize CPartTable::GetBitmapSize() { return Bitmap().size(); }

void CPartTable::Draw(QPainter& painter, int x, int y) {
  const QImage& bitmap = Bitmap();
  // HitTest, GetCellRect and the damaged rectangles of Redraw use this origin, so they match the
  // place where the table was last drawn.
  m_origin = QPoint(x, y);
  if (!bitmap.isNull()) painter.drawImage(x, y, bitmap);
}

// Paints straight onto the given painter at its own font size, starting at the painter's origin
// and bypassing the cached image. The fonts come before Layout, which measures with them. The
// return value is the size at that font, taken before the screen layout is restored.
QSize CPartTable::Render(QPainter& painter, int fontSize) {
  m_screenColors = false;
  CreateFonts(fontSize);
  const QSize size = Layout();
  if (RowCount() > 0) DrawTable(painter);
  m_screenColors = true;
  RestoreApplicationLayout();
  return size;
}

QImage CPartTable::CreateBitmap(int fontSize) {
  m_screenColors = false;
  CreateFonts(fontSize);
  RenderBitmap();
  // QImage shares its pixels between copies until one is changed, so this picture keeps its
  // content when the member is replaced later.
  const QImage picture = m_bitmap;
  m_screenColors = true;
  RestoreApplicationLayout();  // the screen bitmap is rendered again on its next use
  return picture;
}

// Brings the cached image up to date and answers the areas the caller has to show again, moved by
// the last origin. A full rendering answers one rectangle for the whole table.
QVector<QRect> CPartTable::Redraw() {
  // Rows of another kind (a process change) need a new layout.
  if (m_grid.size() != size_t(m_model->RowCount())) m_bitmapValid = false;
  if (!m_bitmapValid) {
    RenderBitmap();
    return {QRect(m_origin, m_size)};
  }
  QVector<QRect> damaged;
  // RenderBitmap sets the flag after it has created the image, so there is an image to paint on
  // here.
  QPainter p(&m_bitmap);
  for (int i = 0; i < RowCount(); ++i) {
    m_model->UpdateCellState(i);
    const uint32_t state = m_model->CellState(i);
    // Compares state bits, not texts. RedrawCellsOfType repaints its cells without this test.
    if (state == m_drawnState[size_t(i)]) continue;
    DrawCell(p, i, state);
    m_drawnState[size_t(i)] = state;
    damaged.push_back(FrameRect(i).translated(m_origin));
  }
  return damaged;
}

// Repaints the cells of one type even if their state bits are unchanged, so a new text appears
// without a change of state. Without a valid image or with another number of rows it leaves the
// work to Redraw.
QVector<QRect> CPartTable::RedrawCellsOfType(int type) {
  if (!m_bitmapValid || m_grid.size() != size_t(m_model->RowCount())) return Redraw();
  QVector<QRect> damaged;
  QPainter p(&m_bitmap);
  for (int i = 0; i < RowCount(); ++i) {
    if (m_grid[size_t(i)].type != type) continue;
    m_model->UpdateCellState(i);
    const uint32_t state = m_model->CellState(i);
    DrawCell(p, i, state);
    m_drawnState[size_t(i)] = state;
    damaged.push_back(FrameRect(i).translated(m_origin));
  }
  return damaged;
}

// ---------------------------------------------------------------------------------------------
// Exports

QString CPartTable::ExportHtml() {
  // One grid position of the HTML table. A cell is stored at its first column, and the columns
  // under its span are skipped when the rows are written.
  struct CHtmlCell {
    bool used = false;
    int span = 1;
    QString text;
    QColor textColor, backColor;
    QString align = QStringLiteral("LEFT");
    QString face;
    bool changed = false;
  };
  // Color() gives the non-screen palette while m_screenColors is false. The setting found here is
  // put back at the end, so the export may also run while it is already off.
  const bool savedScreen = m_screenColors;
  m_screenColors = false;
  // The rectangles and fonts read below must exist and match the model's rows, even if nothing was
  // drawn before the export.
  if (m_grid.size() != size_t(m_model->RowCount()) || m_fonts.size == 0) Layout();

  // Print colours: light grey table, darker value cells, black inverse cells.
  auto mapBack = [this](int index) {
    switch (index) {
      case kColTableBack: return QColor(0xE8, 0xE8, 0xE8);
      case kColValueBack: return QColor(0xD4, 0xD4, 0xD4);
      case kColInverseBack: return QColor(Qt::black);
      default: return Color(index);
    }
  };
  auto mapText = [&](int textIndex, int backIndex) {
    if (textIndex == backIndex) return mapBack(backIndex);  // invisible stays invisible
    switch (backIndex) {
      case kColTableBack:
      case kColValueBack: return QColor(Qt::black);
      case kColInverseBack: return QColor(Qt::white);
      default: return Color(textIndex);
    }
  };

  std::vector<std::vector<CHtmlCell>> grid(kMaxGridRows, std::vector<CHtmlCell>(kMaxColumns));
  int maxRow = -1, maxColumn = -1;
  for (int i = 0; i < RowCount(); ++i) {
    const QRect& rect = m_rects[size_t(i)];
    int c = 0, r = 0, span = 1;
    if (!FindGridCell(rect.left(), rect.left() + rect.width(), rect.top(), &c, &r, &span)) continue;
    const uint32_t flags = m_model->GetCellFlags(i);
    const bool shown = flags & kCellShown;
    const CTextSetup s = PrepareCellText(i, rect, shown);
    if (s.x < 0) continue;
    CHtmlCell& cell = grid[size_t(r)][size_t(c)];
    cell.used = true;
    cell.span = span;
    const QString text = shown ? m_model->FormatValue(i) : QString();
    // A hidden or empty cell still fills its position, which keeps the cells after it in their
    // columns. Its text colour equals its background.
    if (text.isEmpty()) {
      cell.text = QStringLiteral("&nbsp;");
      cell.align = QStringLiteral("CENTER");
      cell.backColor = mapBack(s.backColor);
      cell.textColor = cell.backColor;
    } else {
      cell.text = HtmlEscape(text);
      cell.align = s.align == kAlignCentre ? QStringLiteral("CENTER")
                   : s.align == kAlignRight ? QStringLiteral("RIGHT")
                                            : QStringLiteral("LEFT");
      cell.backColor = mapBack(s.backColor);
      cell.textColor = mapText(s.textColor, s.backColor);
    }
    cell.face = HtmlEscape(s.font->family());
    cell.changed = shown && (flags & kCellDiffersReference);
    maxRow = std::max(maxRow, r);
    // Counts the columns under the span too, so each table row is written out to the same last
    // column.
    maxColumn = std::max(maxColumn, c + span - 1);
  }
  // Inside a group frame an empty position is a blank cell, so the frame stays closed.
  ForEachGroup([&](int open, int close) {
    const ParamDesc &o = m_grid[size_t(open)], &cl = m_grid[size_t(close)];
    // Marks each column that a span covers, so that no blank is added beneath a wide cell. It is
    // rebuilt for each group because the blanks of one group count as used for the next.
    std::vector<std::vector<bool>> covered(kMaxGridRows, std::vector<bool>(kMaxColumns));
    for (int r = 0; r < kMaxGridRows; ++r)
      for (int c = 0; c < kMaxColumns; ++c)
        if (grid[size_t(r)][size_t(c)].used)
          for (int x = c; x < std::min(kMaxColumns, c + grid[size_t(r)][size_t(c)].span); ++x)
            covered[size_t(r)][size_t(x)] = true;
    for (int r = o.firstRow; r <= cl.lastRow; ++r)
      for (int c = o.firstColumn; c <= cl.lastColumn; ++c)
        if (!covered[size_t(r)][size_t(c)]) {
          CHtmlCell& cell = grid[size_t(r)][size_t(c)];
          cell.used = true;
          cell.text = QStringLiteral("&nbsp;");
          cell.backColor = cell.textColor = mapBack(kColTableBack);
          cell.face = HtmlEscape(m_fonts.normal.family());
        }
  });

  const QColor tableBack = mapBack(kColTableBack);
  QString out;
  out += QStringLiteral("<TABLE SUMMARY=\"&nbsp;\" style=\"border=1px; border-style=solid; "
                        "border-color=%1; background-color=%2;\" CELLPADDING=2 CELLSPACING=0>\r\n")
             .arg(HtmlColor(tableBack), HtmlColor(tableBack));
  for (int r = 0; r <= maxRow; ++r) {
    out += QLatin1String("<TR>");
    for (int c = 0; c <= maxColumn;) {
      const CHtmlCell& cell = grid[size_t(r)][size_t(c)];
      if (!cell.used) {
        out += QLatin1String("<TD>&nbsp;</TD>");
        ++c;
        continue;
      }
      out += QLatin1String("<TD ");
      if (cell.span > 1) out += QStringLiteral("COLSPAN=%1 ").arg(cell.span);
      if (cell.backColor != tableBack) out += QStringLiteral("BGCOLOR=%1 ").arg(HtmlColor(cell.backColor));
      // A border in the background colour is invisible; a cell that differs from the reference
      // gets a visible one in the colour used on screen for that mark, taken from the non-screen
      // palette.
      const QColor border = cell.changed ? Color(kColDiffersReference) : cell.backColor;
      out += QStringLiteral("style=\"border=1px; border-style=solid; border-color=%1;\" ALIGN=%2>"
                            "<FONT SIZE=-1 COLOR=%3 FACE=\"%4\"> %5 </FONT></TD>")
                 .arg(HtmlColor(border), cell.align, HtmlColor(cell.textColor), cell.face, cell.text);
      // Moves past the columns that COLSPAN already fills: a cell at column 2 with span 3 is
      // followed by column 5.
      c += std::max(1, cell.span);
    }
    out += QLatin1String("</TR>\r\n");
  }
  out += QLatin1String("</TABLE>\r\n");
  m_screenColors = savedScreen;
  return out;
}

void CPartTable::ExportText(QTextStream& out, const QString& prefix) {
  // One row and one column more than the grid: a line below the last row or right of the last
  // column is stored as the upper or left line of the position after it.
  constexpr int kRows = kMaxGridRows + 1, kColumns = kMaxColumns + 1;
  struct CTextCell {
    bool vertical = false;    // a line at the cell's left
    bool horizontal = false;  // a line above the cell
    bool used = false;
    int span = 1;
    QString text = QStringLiteral(" ");
  };
  if (m_grid.size() != size_t(m_model->RowCount()) || m_fonts.size == 0) Layout();
  std::vector<std::vector<CTextCell>> g(kRows, std::vector<CTextCell>(kColumns));
  int maxRow = -1, maxColumn = -1;
  // Single and double edges look alike in text, so each mask joins both bits, such as 0x04 and
  // 0x40 on the left. The right edge of column 3 becomes the left line of column 4.
  auto lines = [&g](const ParamDesc& d, uint32_t style) {
    for (int r = d.firstRow; r <= d.lastRow; ++r) {
      if (style & 0x44) g[size_t(r)][size_t(d.firstColumn)].vertical = true;
      if (style & 0x88) g[size_t(r)][size_t(d.lastColumn + 1)].vertical = true;
    }
    for (int c = d.firstColumn; c <= d.lastColumn; ++c) {
      if (style & 0x11) g[size_t(d.firstRow)][size_t(c)].horizontal = true;
      if (style & 0x22) g[size_t(d.lastRow + 1)][size_t(c)].horizontal = true;
    }
  };
  for (int i = 0; i < RowCount(); ++i) {
    const ParamDesc& d = m_grid[size_t(i)];
    // Hidden cells give neither text nor lines here, whereas the HTML and CSV exports keep a blank
    // for them.
    if (!(m_model->GetCellFlags(i) & kCellShown)) continue;
    CTextCell& cell = g[size_t(d.firstRow)][size_t(d.firstColumn)];
    cell.used = true;
    cell.span = d.lastColumn - d.firstColumn + 1;
    cell.text = m_model->FormatValue(i);
    // A line break inside a cell would tear the drawn grid apart. Each character is replaced by
    // one blank, so the length used for the column width stays the same.
    cell.text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    lines(d, d.style);
    maxRow = std::max(maxRow, d.lastRow);
    maxColumn = std::max(maxColumn, d.lastColumn);
  }
  // Group frames.
  ForEachGroup([&](int open, int close) {
    ParamDesc box;
    box.firstColumn = m_grid[size_t(open)].firstColumn;
    box.firstRow = m_grid[size_t(open)].firstRow;
    box.lastColumn = m_grid[size_t(close)].lastColumn;
    box.lastRow = m_grid[size_t(close)].lastRow;
    lines(box, 0x0F);
    // A frame may reach past the last shown cell, and the output has to include its closing lines.
    maxRow = std::max(maxRow, box.lastRow);
    maxColumn = std::max(maxColumn, box.lastColumn);
  });
  if (maxRow < 0) return;

  // Column widths: cells of one column, then of two, ... widen their columns to their text,
  // spreading the excess evenly from the left. Inside a span the separators count as text room.
  std::vector<int> width(kColumns, 0);
  for (int span = 1; span <= maxColumn + 1; ++span)
    for (int r = 0; r <= maxRow; ++r)
      for (int c = 0; c <= maxColumn; ++c) {
        const CTextCell& cell = g[size_t(r)][size_t(c)];
        if (!cell.used || cell.span != span) continue;
        // Each column boundary inside a span adds two characters, the bar and the blank, that the
        // text may fill: a span of 3 has 4 of them besides its column widths.
        int room = 2 * (span - 1);
        for (int x = c; x < c + span; ++x) room += width[size_t(x)];
        int missing = int(cell.text.size()) - room;
        for (int x = c, left = span; missing > 0 && x < c + span; ++x, --left) {
          // Rounds up, so the left columns take the larger share: 7 characters over 3 columns give
          // 9 / 3 = 3, 5 / 2 = 2 and 2 / 1 = 2.
          const int add = (missing + left - 1) / left;
          width[size_t(x)] += add;
          missing -= add;
        }
      }

  // A crossing above row r belongs to the cell below it and to the cell above it in row r - 1; a
  // line at either one continues through the border.
  auto vertical = [&g](int r, int c) {
    return (r >= 0 && r < kRows && g[size_t(r)][size_t(c)].vertical) ||
           (r > 0 && g[size_t(r - 1)][size_t(c)].vertical);
  };
  // Runs one step past the last row to draw the bottom border; the break below then skips the text
  // line.
  for (int r = 0; r <= maxRow + 1; ++r) {
    // Border line above grid row r.
    QString border = prefix;
    for (int c = 0; c <= maxColumn + 1; ++c) {
      const bool hr = c <= maxColumn && g[size_t(r)][size_t(c)].horizontal;
      const bool hl = c > 0 && g[size_t(r)][size_t(c - 1)].horizontal;
      const bool v = vertical(r, c);
      // A horizontal line that meets a vertical one, or passes straight through, gives a plus; a
      // vertical line alone gives a bar. A horizontal line that ends without a vertical one leaves
      // a blank.
      border += ((hl || hr) && v) || (hl && hr) ? QLatin1Char('+') : v ? QLatin1Char('|') : QLatin1Char(' ');
      // Together with the corner this makes width + 2 characters per column, the same as in the
      // text line, so the bars stand under the corners.
      if (c <= maxColumn) border += QString(width[size_t(c)] + 1, hr ? QLatin1Char('-') : QLatin1Char(' '));
    }
    out << border << "\r\n";
    if (r > maxRow) break;
    // Text line of grid row r.
    QString line = prefix;
    for (int c = 0; c <= maxColumn;) {
      const CTextCell& cell = g[size_t(r)][size_t(c)];
      const int span = std::max(1, std::min(cell.span, maxColumn + 1 - c));
      // Each column takes its width plus two (corner and one blank); the bar is the first.
      int room = 2 * span - 1;
      for (int x = c; x < c + span; ++x) room += width[size_t(x)];
      line += g[size_t(r)][size_t(c)].vertical ? QLatin1Char('|') : QLatin1Char(' ');
      // leftJustified pads but does not cut. The widths found above are large enough for the text,
      // and room holds one character more, so a blank follows even the longest one.
      line += cell.text.leftJustified(room, QLatin1Char(' '));
      c += span;
    }
    line += g[size_t(r)][size_t(maxColumn + 1)].vertical ? QLatin1Char('|') : QLatin1Char(' ');
    out << line << "\r\n";
  }
}

// Writes one line per grid row with one field position per column. The prefix goes in front of
// each line as it is, without quoting, so it has to bring its own separator.
void CPartTable::ExportCsv(QTextStream& out, const QString& prefix) {
  if (m_grid.size() != size_t(m_model->RowCount()) || m_fonts.size == 0) Layout();
  struct CCsvCell {
    bool used = false;
    int span = 1;
    QString text;
  };
  std::vector<std::vector<CCsvCell>> g(kMaxGridRows, std::vector<CCsvCell>(kMaxColumns));
  int maxRow = -1, maxColumn = -1;
  for (int i = 0; i < RowCount(); ++i) {
    const ParamDesc& d = m_grid[size_t(i)];
    const bool shown = m_model->GetCellFlags(i) & kCellShown;
    // Skips the types without text, which leave an unquoted empty field. A hidden cell of another
    // type stays and gives a quoted empty one.
    if (PrepareCellText(i, m_rects[size_t(i)], shown).x < 0) continue;
    CCsvCell& cell = g[size_t(d.firstRow)][size_t(d.firstColumn)];
    cell.used = true;
    cell.span = d.lastColumn - d.firstColumn + 1;
    cell.text = shown ? m_model->FormatValue(i) : QString();
    // A cell's text stands in its first row, so the further rows of a taller cell need no line of
    // their own.
    maxRow = std::max(maxRow, d.firstRow);
    maxColumn = std::max(maxColumn, d.lastColumn);
  }
  for (int r = 0; r <= maxRow; ++r) {
    QString line = prefix;
    for (int c = 0; c <= maxColumn;) {
      const CCsvCell& cell = g[size_t(r)][size_t(c)];
      if (!cell.used) {
        line += QLatin1Char(',');
        ++c;
        continue;
      }
      // One comma for each covered column keeps later fields in place: a span of 3 writes the
      // field and three commas. Each line therefore ends with a comma.
      line += CsvField(cell.text) + QString(cell.span, QLatin1Char(','));
      c += cell.span;
    }
    out << line << "\r\n";
  }
}
