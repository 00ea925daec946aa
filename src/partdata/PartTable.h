#pragma once
// The part table of one part model: its rows resolved to grid cells and pixel rectangles, the
// memory bitmap it is drawn into (whole, or cell by cell after edits), the queries a view uses
// for the mouse and the keyboard, and the HTML, text and CSV exports. The table reads the
// model's rows, texts and cell states; it never changes the record. One object per model, used
// on one thread at a time; its measured-width cache is its own, so tables on different threads
// share nothing.
#include "partdata/ParamDesc.h"

#include <QFont>
#include <QHash>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVector>

#include <vector>

class QPainter;
class QTextStream;
class SchweissDaten;

// Fonts of a table. `size` is in tenths as the application keeps it.
struct CPartFonts {
  int size = 0;
  QFont normal, fixed, bold, boldFixed;
};

class CPartTable {
 public:
  static constexpr int kMaxColumns = 32;
  static constexpr int kMaxGridRows = 48;

  explicit CPartTable(SchweissDaten* model);
  SchweissDaten* Model() const { return m_model; }

  // ---- fonts and layout ----
  // Creates the fonts at `size` (0: the application font size) and empties the width cache.
  void CreateFonts(int size);
  const CPartFonts& Fonts() const { return m_fonts; }
  // Takes the model's rows afresh, resolves them to the grid, measures every cell, fills the
  // column and row tables and converts each row to a pixel rectangle. Answers the table's
  // size, (0, 0) without rows. Invalidates the bitmap.
  QSize Layout();
  QSize Size() const { return m_size; }
  // Width of the widest text the cell can show, in the normal font.
  int MeasureCell(int row);
  // Grid position of a row after resolving (style with the group edges applied).
  // Rows outside the layout (or before the first one) answer an empty row and rectangle.
  const ParamDesc& GridRow(int row) const;
  int RowCount() const { return int(m_grid.size()); }
  // Pixel rectangle of a row (table coordinates, right and bottom exclusive).
  QRect CellRect(int row) const;
  // Cached measured width + 8 of the row's cell key; 0 when the key is not cached.
  int CachedWidth(int row) const;
  int LargestColumn() const { return m_maxColumn; }
  int LargestGridRow() const { return m_maxRow; }

  // ---- hit testing and navigation ----
  // Origin of the table in the owner's client coordinates (set by Draw).
  void SetOrigin(QPoint origin) { m_origin = origin; }
  QPoint Origin() const { return m_origin; }
  // First editable cell whose rectangle, moved by the origin, holds the point; -1 when none.
  int HitTest(int x, int y, QRect* rect = nullptr);
  // False when the cell is not editable; else its rectangle moved by the origin.
  bool GetCellRect(int row, QRect* rect);
  // direction 0: the row when editable, else -1; +1 / -1: the next editable row that way,
  // wrapping around; -1 when a whole pass finds none.
  int NextEditableCell(int row, int direction);
  // Grid column whose left edge is `left`, grid row whose top is `top`, and the number of
  // columns up to the one whose right edge is `right` (at most to column 31).
  bool FindGridCell(int left, int right, int top, int* column, int* gridRow, int* span) const;

  // ---- drawing ----
  // The memory bitmap, rendered first when it is not valid; null for kinds without rows.
  const QImage& Bitmap();
  QSize GetBitmapSize();
  bool IsBitmapValid() const { return m_bitmapValid; }
  void InvalidateBitmap() { m_bitmapValid = false; }
  // Renders the bitmap when needed, makes (x, y) the origin and copies the bitmap there.
  void Draw(QPainter& painter, int x, int y);
  // Draws the table at `fontSize` (0: application size) for printing or export, then lays
  // out again at the application size. Answers the drawn extent.
  QSize Render(QPainter& painter, int fontSize);
  // The table drawn at `fontSize` as a new picture; the layout returns to the application size.
  QImage CreateBitmap(int fontSize);
  // Redraws into the bitmap every cell whose state changed since it was last drawn. Answers
  // the repainted rectangles in the owner's coordinates (each cell enlarged by 3 and 2 pixels
  // for its frame); with no valid bitmap the whole table is rendered and its rectangle given.
  QVector<QRect> Redraw();
  QVector<QRect> RedrawCellsOfType(int type);

  // ---- exports ----
  QString ExportHtml();
  void ExportText(QTextStream& out, const QString& prefix);
  void ExportCsv(QTextStream& out, const QString& prefix);

 private:
  struct CTextSetup {
    int x = -1, y = -1;   // text origin; -1 when the cell shows no text
    int align = 0;        // 0 left, 1 centre, 2 right of x
    int textColor = 49, backColor = 53;  // palette indices
    const QFont* font = nullptr;
  };

  void ResolveRows();
  template <typename Visit>
  void ForEachGroup(Visit visit) const;
  void ApplyGroupEdges();
  uint32_t CellKey(int row) const;
  CTextSetup PrepareCellText(int row, const QRect& rect, bool shown) const;
  QColor Color(int index) const;
  void RenderBitmap();
  void DrawTable(QPainter& painter);
  void DrawGroupFrames(QPainter& painter);
  void DrawCell(QPainter& painter, int row, uint32_t state);
  void DrawCellBorder(QPainter& painter, const QRect& rect, const QColor& color, uint32_t style) const;
  QRect FrameRect(int row) const;
  void RestoreApplicationLayout();
  int TextWidth(const QString& text) const;

  SchweissDaten* m_model;
  CPartFonts m_fonts;
  QHash<uint32_t, int> m_widthCache;   // cell key -> measured width + 8
  std::vector<ParamDesc> m_grid;       // resolved rows
  std::vector<QRect> m_rects;          // pixel rectangles
  std::vector<uint32_t> m_drawnState;  // state word each cell was last drawn with
  int m_columnLeft[kMaxColumns] = {}, m_columnRight[kMaxColumns] = {};
  int m_rowTop[kMaxGridRows] = {}, m_rowBottom[kMaxGridRows] = {};
  int m_maxColumn = -1, m_maxRow = -1;
  QSize m_size;
  QPoint m_origin;
  QImage m_bitmap;
  bool m_bitmapValid = false;
  bool m_screenColors = true;  // palette variant: screen while drawing the bitmap, else print
};
