#pragma once
// CMessView: the measured values of one seam. Up to seven channel curves in one plot, under it
// the program stripe (Start, P2-P7, End) and the event stripe, beside it a column of channel
// boxes with the values at the sample under the mouse and their step averages.
//
// The picture is laid out in content coordinates; the screen keeps one back buffer of the
// viewport's size (never samples x stretch), drawn only for what is visible. A mouse move
// redraws the boxes and labels into it and repaints them and the two cursor columns.
#include "views/MessValues.h"

#include <QAbstractScrollArea>
#include <QFont>
#include <QImage>
#include <QPalette>

#include <array>
#include <functional>

class QPainter;
class QTextStream;

// The picture of one seam without a window: layout and drawing, so that a process without a
// display (the server's automation objects) draws the same diagrams into an image. Not tied
// to a thread; one object is used by one thread at a time.
class CMessPicture {
 public:
  static constexpr int kMargin = 10;
  static constexpr int kEdge = 2;

  CMessPicture();
  virtual ~CMessPicture();

  bool HasData() const { return !m_seam.samples.empty(); }
  const mess::SeamData& Seam() const { return m_seam; }
  // Loads a seam block (null: none) and starts a fresh layout; true when it has values.
  bool LoadSeam(const std::uint8_t* block, std::size_t size);
  // The picture as an image of at least 1024 x 768 at `fontSize` (tenths of a point, 0: the
  // application's), sized in one pass; null without data. The picture keeps that layout.
  QImage PaintBitmap(int fontSize);

  int CursorSample() const { return m_cursor; }
  int FocusedBox() const { return m_focusBox; }
  int Highlighted() const { return m_highlight; }
  bool CurveOn(int c) const { return c >= 0 && c < mess::kChannels && m_curveOn[std::size_t(c)]; }
  int StepX() const { return m_xs; }
  int StepY() const { return m_ys; }
  QSize ContentSize() const { return m_content; }
  // Content rectangles (for tests and the mouse): the plot, the channel box c (7: time box).
  QRect PlotRect() const;
  QRect BoxRect(int box) const;

 protected:
  struct Geometry;
  // What the screen form draws with (only where `output` is false).
  virtual QPalette ScreenPalette() const;
  virtual bool ScreenFocus() const { return false; }
  void SetFontSize(int size);
  void Reset();
  void ComputeSizes();
  // Lays out to (w, h); true when xs or ys changed.
  bool LayoutTo(int w, int h);
  // Draws the part of the picture inside `clip` (content coordinates).
  void DrawPicture(QPainter& p, bool output, const QRect& clip);
  void DrawTimeAxis(QPainter& p, int y, int top, const QRect& clip);
  void DrawCurve(QPainter& p, int c, const QRect& clip);
  void DrawStripe(QPainter& p, int top, int rows, bool program, const QRect& clip, bool output);
  void DrawBoxes(QPainter& p, bool output);

  mess::SeamData m_seam;
  QFont m_font;
  int m_fh = 12;
  int m_labelWidth = 0;
  int m_timeCapWidth = 0, m_unitWidth = 0, m_valueWidth = 0, m_titleWidth = 0;
  int m_xs = 1, m_ys = 0;
  int m_maxRaw = 251, m_rows = 8;
  QSize m_chart, m_boxes, m_content;
  int m_cursor = -1;
  std::array<bool, mess::kChannels> m_curveOn{true, true, true, true, true, true, true};
  int m_highlight = 0;
  int m_focusBox = -1;
};

class CMessView : public QAbstractScrollArea, public CMessPicture {
  Q_OBJECT

 public:
  using CMessPicture::kEdge;
  using CMessPicture::kMargin;

  explicit CMessView(QWidget* parent = nullptr);
  ~CMessView() override;

  // Loads a seam block (null: none); true when the view has values.
  bool SetSeam(const std::uint8_t* block, std::size_t size);
  // Lays out for 90 % of the screen's work area and answers the content size.
  QSize GetIdealSize();

  // Curve drawing mode shared by every view: 0 steps, 1 polyline, 2 smoothed.
  static int DrawMode();
  static void SetDrawMode(int mode);

  // The back buffer: the viewport's size, whatever the content's.
  QSize BufferSize() const { return m_buffer.size(); }
  // Where the content's origin lies in the viewport.
  QPoint ContentOffset() const;
  // Moves the cursor as a mouse move at content x would (tests, keyboard-free checks).
  void MoveCursorToSample(int sample);

  // ---- exports and rendering ----
  void ExportHtml(QTextStream& out);
  void ExportText(QTextStream& out, const QString& prefix);
  void ExportCsv(QTextStream& out, const QString& prefix);
  // Draws the picture for output (white, no edges) at the painter's origin at `fontSize`;
  // the drawn size, empty without data.
  QSize Render(QPainter& painter, int fontSize);
  // The picture as an image of at least 1024 x 768 (font size 0: the application's).
  QImage CreateBitmap(int fontSize);
  // Lays out for the painter's page width and draws; the size, empty without data.
  QSize RenderPage(QPainter& painter, int fontSize, int pageWidth);
  // Export types by filter index: 1 HTML, 2 text, 3 CSV, 4 BMP, 5 SVG, 6 on the other image
  // formats of CSchweissView::ExportImageFormats.
  static QStringList ExportFilters();
  bool ExportToFile(const QString& path, int filterIndex, const QString& title, QString* error = nullptr);
  // Asks for a file and writes it (the part editor's save dialog handler applies); false
  // when cancelled or failed (a failure is shown).
  bool Export();
  // The proposed export name: the measurement window's part name, else "Diagram".
  QString ExportTitle() const;
  // Replaces the save dialog (tests, scripted runs): gets the filters, the proposed path and
  // the filter index; answers the chosen path (empty: cancel) and index.
  using SaveDialogHandler =
      std::function<QString(const QStringList& filters, const QString& proposed, int* filterIndex)>;
  static void SetSaveDialogHandler(SaveDialogHandler handler);

 Q_SIGNALS:
  // Ctrl+Left / Ctrl+Right: remove samples [first, end) from the shown seam.
  void CutRequested(int first, int end);

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  QPalette ScreenPalette() const override { return palette(); }
  bool ScreenFocus() const override { return hasFocus(); }
  void Relayout();
  void UpdateScrollBars();
  // Back buffer: whole viewport, or only `rect` (content coordinates) of it.
  void RedrawBuffer();
  void RedrawBufferRect(const QRect& content);
  void RedrawChart();
  void SetCursorSample(int sample);
  bool LeaveView(bool backwards);

  QImage m_buffer;
  bool m_inScrollUpdate = false;
};
