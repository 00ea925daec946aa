// The measured-value view: layout, drawing, keys and mouse.
#include "views/CMessView.h"

#include "core/CK7ToolApp.h"
#include "core/K7Draw.h"
#include "core/K7SettingChange.h"
#include "core/K7Strings.h"

#include <QApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <qdrawutil.h>

#include <algorithm>
#include <cmath>

namespace {

// Process-wide, so a click in one view changes how the others draw too, from their next buffer
// redraw on. DrawCurve reads it: 0 draws steps, 1 joins sample centres with straight lines, 2
// draws a spline.
int g_drawMode = 2;

QColor Pal(int index) { return K7ColorToQColor(GetPaletteColor(index, false)); }

bool Metric() { return K7App()->MetricUnits(); }

}  // namespace

int CMessView::DrawMode() { return g_drawMode; }
// Wraps any number into 0 to 2, negative ones included, because % keeps the sign in C++: 3 gives
// 0, and -1 gives (-1 + 3) % 3 = 2.
void CMessView::SetDrawMode(int mode) { g_drawMode = ((mode % 3) + 3) % 3; }

CMessView::CMessView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  // The cursor follows the mouse with no button pressed, and Qt sends such moves only to a widget
  // that has tracking on. The events arrive through the viewport, so it needs the flag itself.
  viewport()->setMouseTracking(true);
  setMouseTracking(true);
  SetFontSize(K7App()->GetFontSize());
  // Font size and units reach every widget as one settings event; a view keeps nothing
  // registered with the application, so none outlives it.
  InstallK7SettingChangeBroadcast();
}

bool CMessView::event(QEvent* e) {
  if (e->type() == K7SettingChangeEvent()) {
    SetFontSize(K7App()->GetFontSize());
    // Zero marks the layout as stale. LayoutTo returns early when both scales come out the same,
    // and a new font or unit changes the sizes even then.
    m_ys = 0;
    Relayout();
    return true;
  }
  return QAbstractScrollArea::event(e);
}

CMessView::~CMessView() = default;

// Sets the font and the two measures the layout rests on: the line height and a label column wide
// enough for the axis values and every event and program name. The sizes in m_chart, m_boxes and
// m_content are not updated here; the caller has to set m_ys to 0 and lay out again.
void CMessPicture::SetFontSize(int size) {
  CreateFaceFont(m_font, size, QStringLiteral("Verdana"), false);
  const QFontMetrics fm(m_font);
  m_fh = fm.height();
  int w = fm.horizontalAdvance(QStringLiteral("-10,0"));
  for (int e = 0; e < mess::kEventRows; ++e) w = std::max(w, fm.horizontalAdvance(mess::EventName(e)));
  for (int r = 0; r < mess::kProgramRows; ++r) w = std::max(w, fm.horizontalAdvance(mess::ProgramName(r)));
  m_labelWidth = w + 6;
}

CMessPicture::CMessPicture() = default;
CMessPicture::~CMessPicture() = default;

QPalette CMessPicture::ScreenPalette() const { return QPalette(); }

// Whether the block held a usable seam is judged by HasData alone, not by the parser's result. The
// cursor is dropped because its index belonged to the old seam, while the highlight and the curve
// switches carry over to the new one.
bool CMessPicture::LoadSeam(const std::uint8_t* block, std::size_t size) {
  mess::SeamFromBlock(block, size, &m_seam);
  Reset();
  m_cursor = -1;
  // Has to come after Reset, which sets m_ys to 1. Zero makes the next LayoutTo compute everything
  // afresh.
  m_ys = 0;
  return HasData();
}

bool CMessView::SetSeam(const std::uint8_t* block, std::size_t size) {
  LoadSeam(block, size);
  Relayout();
  return HasData();
}

// Takes the raw range and the row count from the seam and puts both scales back to 1, the smallest
// layout. ComputeSizes has to follow before the sizes are used.
void CMessPicture::Reset() {
  m_maxRaw = mess::MaxRawPlusOne(m_seam);
  m_rows = mess::ProgramRowCount(m_seam);
  m_xs = m_ys = 1;
}

// Derives the pixel sizes of the chart, the box column and the whole content from the font, the
// seam and the current scales. It must run after each change to one of these.
void CMessPicture::ComputeSizes() {
  const QFontMetrics fm(m_font);
  // An empty view is laid out as if it had 256 samples. LayoutTo and Geometry use the same number,
  // and the three have to agree.
  const int n = HasData() ? m_seam.Count() : 256;
  const bool metric = Metric();
  m_timeCapWidth = fm.horizontalAdvance(mess::TimeCaption());
  // These sums mirror the positions in Geometry. The event rows have no term of their own here:
  // their height is part of the fixed 12 lines and 62 pixels, so a change to the rows or gaps
  // there needs a matching change here.
  m_chart = QSize(m_labelWidth + m_timeCapWidth + m_xs * n + 10 + 2 * kEdge,
                  m_ys * m_maxRaw + m_rows * (m_fh + 4) + 12 * m_fh + 62 + 2 * kEdge);
  int unit = fm.horizontalAdvance(LoadK7String(62024));
  int title = fm.horizontalAdvance(LoadK7String(62023));
  for (int c = 0; c < mess::kChannels; ++c) {
    unit = std::max(unit, fm.horizontalAdvance(mess::ChannelUnit(m_seam.layout, c, metric)));
    title = std::max(title, fm.horizontalAdvance(mess::ChannelTitle(m_seam.layout, c)));
  }
  // The time of the end of the seam serves as the widest time text. The box column is sized for
  // it, so the column does not change width while the cursor moves.
  const int time = HasData() ? fm.horizontalAdvance(mess::TimeText(m_seam.Interval(), n, n)) : 0;
  m_unitWidth = unit;
  m_titleWidth = title;
  // Room for two numbers, the value and the average that DrawBoxes puts in brackets behind it,
  // plus the brackets and the average sign.
  m_valueWidth = fm.horizontalAdvance(QStringLiteral(" (\u00F8)")) +
                 2 * std::max(fm.horizontalAdvance(QStringLiteral(" -10.0")), time);
  m_boxes = QSize(m_titleWidth + m_fh + m_unitWidth + m_valueWidth + 12 + 4 * kEdge,
                  8 * (m_fh + 4 + 2 * kEdge) + 50 + 2 * kEdge);
  m_content = QSize(m_chart.width() + 3 * kMargin + m_boxes.width(),
                    std::max(m_chart.height(), m_boxes.height()) + 2 * kMargin);
}

// Chooses whole-number scales that fill w by h and recomputes the sizes. Returns false when
// nothing changed. A width below 1 gives a horizontal scale of 1, a height below 1 a vertical
// scale of 2.
bool CMessPicture::LayoutTo(int w, int h) {
  bool fresh = false;
  // The formulas below subtract the present content size, so they need sizes that match the
  // present scales. A stale layout is therefore first computed at scale 1.
  if (m_ys == 0) {
    Reset();
    ComputeSizes();
    fresh = true;
  }
  const long long n = HasData() ? m_seam.Count() : 256;
  const long long m = m_maxRaw;
  // The content width is a fixed part plus n * m_xs, so this takes the fixed part off w and shares
  // the rest among the samples. With n = 100, scale 1, content 400 and w = 1000 it gives (100 +
  // 1000 - 400) / 100 = 7, and the new content is 300 + 700 = 1000 wide.
  long long xs = w >= 1 ? (n * m_xs + w - m_content.width()) / n : 1;
  long long ys = h >= 1 ? (m * m_ys + h - m_content.height()) / m : 2;
  // Also catches zero and negative results when the window is smaller than the fixed part. The
  // scale then stays at 1 and the content is larger than the window.
  if (xs < 2) xs = 1;
  if (ys < 2 && h >= 1) ys = 1;
  if (!fresh && xs == m_xs && ys == m_ys) return false;
  // Reset sets both scales to 1, so the new ones are stored after it, and ComputeSizes comes last
  // because it reads them.
  Reset();
  m_xs = int(std::min<long long>(xs, 1 << 16));
  m_ys = int(std::min<long long>(ys, 1 << 12));
  ComputeSizes();
  return true;
}

// The order matters: the layout sets m_content, the scroll bar ranges come from m_content, and the
// buffer is drawn at the offset those bars give.
void CMessView::Relayout() {
  // The client as if no scroll bar were shown: bars appear only once the diagram cannot shrink.
  LayoutTo(width(), height());
  UpdateScrollBars();
  RedrawBuffer();
}

// Lays the diagram out for 90 % of the available screen, notes the size and then lays it out for
// the real window again. On a 1280 by 800 area it tries 1152 by 720. m_ys is cleared both times so
// that neither layout starts from the other's scales.
QSize CMessView::GetIdealSize() {
  m_ys = 0;
  QRect area(0, 0, 1280, 800);
  if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen()) area = s->availableGeometry();
  LayoutTo(area.width() * 9 / 10, area.height() * 9 / 10);
  const QSize size = m_content;
  m_ys = 0;
  Relayout();
  return size;
}

void CMessView::UpdateScrollBars() {
  // Switching a bar on or off resizes the viewport, which leads through resizeEvent and Relayout
  // back into this method. The flag ends that recursion.
  if (m_inScrollUpdate) return;
  m_inScrollUpdate = true;
  const QSize client = size();
  const bool needH = m_content.width() > client.width();
  const bool needV = m_content.height() > client.height();
  const int sb = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // Each bar takes its thickness from the other direction. With content 1000 wide, a client of 800
  // and a vertical bar of 16, the page is 784 and the horizontal range ends at 1000 - 784 = 216,
  // where the right edge is just visible.
  const int pageW = client.width() - (needV ? sb : 0), pageH = client.height() - (needH ? sb : 0);
  setHorizontalScrollBarPolicy(needH ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(needV ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  horizontalScrollBar()->setRange(0, std::max(0, m_content.width() - pageW));
  horizontalScrollBar()->setPageStep(std::max(1, pageW / 2));
  horizontalScrollBar()->setSingleStep(1);
  verticalScrollBar()->setRange(0, std::max(0, m_content.height() - pageH));
  verticalScrollBar()->setPageStep(std::max(1, pageH / 2));
  verticalScrollBar()->setSingleStep(1);
  m_inScrollUpdate = false;
}

// Where content point (0, 0) lies in the viewport, decided for each axis on its own. Content 800
// wide in a viewport of 1000 is centred at 100; content 1500 wide scrolled by 200 starts at -200.
// Add it to go from content to viewport, subtract it for mouse positions.
QPoint CMessView::ContentOffset() const {
  const QSize v = viewport()->size();
  const int x = m_content.width() < v.width() ? (v.width() - m_content.width()) / 2 : -horizontalScrollBar()->value();
  const int y = m_content.height() < v.height() ? (v.height() - m_content.height()) / 2 : -verticalScrollBar()->value();
  return {x, y};
}

// ---- geometry -----------------------------------------------------------------------------------

struct CMessPicture::Geometry {
  // Content coordinates, before scrolling. Sample i covers the m_xs columns from x0 + i * m_xs,
  // and raw value r lies at plotBottom - m_ys * r, so larger values are higher up. Below the plot
  // follow the program rows and then the event rows. The struct is built anew for each use, so it
  // must not be kept across a layout change.
  int innerLeft, innerTop, x0, plotTop, plotBottom, progTop, progBottom, evTop, evBottom, n, width;
  Geometry(const CMessPicture& v) {
    innerLeft = kMargin + kEdge;
    innerTop = kMargin + kEdge;
    x0 = innerLeft + v.m_labelWidth;
    plotTop = innerTop + v.m_fh + 10;
    plotBottom = plotTop + v.m_ys * v.m_maxRaw;
    progTop = plotBottom + 2 * v.m_fh + 10;
    progBottom = progTop + v.m_rows * (v.m_fh + 4);
    evTop = progBottom + 2 * v.m_fh + 8;
    evBottom = evTop + mess::kEventRows * (v.m_fh + 4);
    n = v.HasData() ? v.m_seam.Count() : 256;
    width = v.m_xs * n;
  }
};

// The column area the cursor runs through: the plot, both stripes and the time labels under the
// last one. A QRect made from two points includes both corners, hence the - 1 on the right.
QRect CMessPicture::PlotRect() const {
  const Geometry g(*this);
  return QRect(QPoint(g.x0, g.plotTop), QPoint(g.x0 + g.width - 1, g.evBottom + 4 + m_fh));
}

// Boxes sit at a fixed pitch by index, also below a channel that is absent. Drawing and mouse hits
// both use this method and so agree on the places.
QRect CMessPicture::BoxRect(int box) const {
  const int bh = m_fh + 4 + 2 * kEdge;
  const int x = m_chart.width() + 2 * kMargin + 2, y = kMargin + 2 + box * (bh + 2);
  return QRect(x, y, m_boxes.width() - 4, bh);
}

// ---- drawing ------------------------------------------------------------------------------------

void CMessView::RedrawBuffer() {
  const QSize v = viewport()->size();
  // A viewport can have no area, and a QPainter cannot draw on a null image, so the buffer is at
  // least one pixel.
  if (m_buffer.size() != v) m_buffer = QImage(v.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
  m_buffer.fill(palette().color(QPalette::Window));
  QPainter p(&m_buffer);
  const QPoint off = ContentOffset();
  p.translate(off);
  // The viewport expressed in content coordinates, cut to the content. With an offset of -200 and
  // a viewport 1000 wide it covers columns 200 to 1199.
  const QRect visible = QRect(-off, v) & QRect(QPoint(0, 0), m_content);
  if (!visible.isEmpty()) DrawPicture(p, false, visible);
  p.end();
  viewport()->update();
}

// Redraws one part of the buffer, given in content coordinates, and does nothing when that part is
// scrolled out of view.
void CMessView::RedrawBufferRect(const QRect& content) {
  const QPoint off = ContentOffset();
  const QRect r = content & QRect(-off, viewport()->size()) & QRect(QPoint(0, 0), m_content);
  if (r.isEmpty() || m_buffer.isNull()) return;
  QPainter p(&m_buffer);
  p.translate(off);
  // DrawPicture draws whatever touches the rectangle, also beyond its edges. Without the clip the
  // half-transparent curves would be laid over themselves outside it and grow darker.
  p.setClipRect(r);
  DrawPicture(p, false, r);
  p.end();
  viewport()->update(r.translated(off));
}

void CMessView::RedrawChart() { RedrawBuffer(); }

// Draws the picture for the screen buffer and, with output set, for other targets. Output gets no
// raised panels and no focus frame, but it includes the cursor column, which on the screen is
// added by paintEvent.
void CMessPicture::DrawPicture(QPainter& p, bool output, const QRect& clip) {
  const Geometry g(*this);
  const QFontMetrics fm(m_font);
  p.setFont(m_font);
  p.fillRect(clip, output ? Pal(1) : ScreenPalette().color(QPalette::Window));
  const QRect chart(kMargin, kMargin, m_chart.width(), m_chart.height());
  if (chart.intersects(clip)) {
    if (!output) qDrawShadePanel(&p, chart, ScreenPalette(), false, kEdge);
    p.fillRect(chart.adjusted(kEdge, kEdge, -kEdge, -kEdge), Pal(1));
    const QColor axis = Pal(2), grid = Pal(46);
    // Highlighted channel's caption.
    if (mess::ChannelPresent(m_seam.layout, m_highlight)) {
      p.setPen(Pal(11 + m_highlight));
      p.drawText(QRect(g.innerLeft + 2, g.innerTop + 2, chart.width(), m_fh), Qt::AlignLeft | Qt::AlignTop,
                 mess::ChannelCaption(m_seam.layout, m_highlight, Metric()));
    }
    // Y axis with arrow head, ticks and grid.
    p.setPen(QPen(axis, 1, Qt::SolidLine, Qt::SquareCap));
    p.drawLine(g.x0, g.plotTop, g.x0, g.plotBottom);
    p.drawLine(g.x0, g.plotTop, g.x0 - 3, g.plotTop + 7);
    p.drawLine(g.x0, g.plotTop, g.x0 + 3, g.plotTop + 7);
    // The label step doubles until it is at least one text line high. With a line height of 16 and
    // m_ys = 1, it goes from 10 to 20, with a small tick every 10; with m_ys = 4, ten raw units
    // are 40 pixels and 10 stays.
    int majorRaw = 10;
    while (m_ys * majorRaw < m_fh) majorRaw *= 2;
    const int minorRaw = majorRaw / 2;
    for (int r = minorRaw; r < m_maxRaw; r += minorRaw) {
      const int y = g.plotBottom - m_ys * r;
      const bool major = r % majorRaw == 0;
      p.setPen(grid);
      p.drawLine(std::max(g.x0 + 1, clip.left()), y, std::min(g.x0 + g.width, clip.right()), y);
      p.setPen(axis);
      p.drawLine(g.x0 - (major ? 3 : 2), y, g.x0, y);
      if (major) {
        p.setPen(Pal(3));
        // Without a highlighted channel the axis is labelled in the units of channel 0.
        p.drawText(QRect(g.innerLeft, y - m_fh / 2, g.x0 - 4 - g.innerLeft, m_fh), Qt::AlignRight | Qt::AlignVCenter,
                   mess::FormatValue(m_seam.layout, std::max(0, m_highlight), r, Metric()));
      }
    }
    DrawTimeAxis(p, g.plotBottom, g.plotTop, clip);
    // Curves, the highlighted one last, only inside the plot.
    if (HasData()) {
      p.save();
      // setClipRect replaces the clip already set, so the caller's rectangle has to be intersected
      // again. restore() brings the former clip back for the stripes.
      p.setClipRect(QRect(QPoint(g.x0, g.plotTop - 4), QPoint(g.x0 + g.width, g.plotBottom)) & clip);
      for (int c = 0; c < mess::kChannels; ++c)
        if (c != m_highlight && m_curveOn[std::size_t(c)] && mess::ChannelPresent(m_seam.layout, c)) DrawCurve(p, c, clip);
      if (m_highlight >= 0 && m_curveOn[std::size_t(m_highlight)] && mess::ChannelPresent(m_seam.layout, m_highlight))
        DrawCurve(p, m_highlight, clip);
      p.restore();
    }
    p.setPen(Pal(3));
    p.drawText(QRect(g.innerLeft + 2, g.plotBottom + m_fh + 8, chart.width(), m_fh), Qt::AlignLeft | Qt::AlignTop,
               LoadK7String(62022));
    DrawStripe(p, g.progTop, m_rows, true, clip, output);
    DrawTimeAxis(p, g.progBottom, g.progTop, clip);
    p.setPen(Pal(3));
    p.drawText(QRect(g.innerLeft + 2, g.progBottom + m_fh + 6, chart.width(), m_fh), Qt::AlignLeft | Qt::AlignTop,
               LoadK7String(62025));
    DrawStripe(p, g.evTop, mess::kEventRows, false, clip, output);
    DrawTimeAxis(p, g.evBottom, g.evTop, clip);
  }
  DrawBoxes(p, output);
  if (output && m_cursor >= 0 && m_cursor < m_seam.Count()) {
    const QRect plot = PlotRect();
    p.save();
    // XOR with white inverts the pixels beneath, so the column stays visible on any colour and the
    // curves can still be read through it.
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    p.fillRect(QRect(g.x0 + m_cursor * m_xs, plot.top(), m_xs, plot.height()), Qt::white);
    p.restore();
  }
}

// Draws one time axis at height y with grid lines up to top. It is called for the plot and for
// each stripe, so the three share the same ticks.
void CMessPicture::DrawTimeAxis(QPainter& p, int y, int top, const QRect& clip) {
  const Geometry g(*this);
  const QFontMetrics fm(m_font);
  const QColor axis = Pal(2), grid = Pal(46);
  const int end = g.x0 + g.width;
  p.setPen(QPen(axis, 1, Qt::SolidLine, Qt::SquareCap));
  p.drawLine(g.x0, y, end, y);
  p.drawLine(end, y, end - 7, y - 3);
  p.drawLine(end, y, end - 7, y + 3);
  p.setPen(Pal(3));
  p.drawText(QRect(end + 8, y - m_fh, m_timeCapWidth + 2, m_fh), Qt::AlignLeft | Qt::AlignBottom, mess::TimeCaption());
  int major = 0, minor = 10 * m_xs;
  const int interval = m_seam.Interval(), n = m_seam.Count();
  if (HasData()) {
    // The step is in pixels, since it is compared with px below. The callback gives the width of a
    // sample's label so that the step can allow for the text. Without data major stays 0, and only
    // small ticks every 10 samples are drawn.
    major = mess::TimeAxisMajor(m_xs, interval, n, [&](int i) { return fm.horizontalAdvance(mess::TimeText(interval, i, n)); });
    minor = std::max(1, major / 2);
  }
  const bool labels = major > 0 && g.width >= 4 * minor;
  // Starts one major step before the clip, because a label centred left of it can reach in. With
  // the clip 500 pixels into the plot, major 100 and minor 50, the first tick is (500 - 100) / 50
  // = 8, at pixel 400.
  const int first = std::max(1, (clip.left() - g.x0 - major) / minor);
  for (int k = first; k * minor < g.width; ++k) {
    const int px = k * minor;
    if (g.x0 + px - major > clip.right()) break;
    const bool isMajor = major > 0 && px % major == 0;
    p.setPen(grid);
    p.drawLine(g.x0 + px, y - 1, g.x0 + px, top);
    p.setPen(axis);
    p.drawLine(g.x0 + px, y, g.x0 + px, y + (isMajor ? 3 : 2));
    if (isMajor && labels) {
      const QString t = mess::TimeText(interval, px / m_xs, n);
      const int w = fm.horizontalAdvance(t);
      p.setPen(Pal(3));
      p.drawText(QRect(g.x0 + px - w / 2 - 1, y + 4, w + 2, m_fh), Qt::AlignCenter, t);
    }
  }
  p.setPen(grid);
  p.drawLine(end, y - 1, end, top);
}

void CMessPicture::DrawCurve(QPainter& p, int c, const QRect& clip) {
  const Geometry g(*this);
  const int n = m_seam.Count(), xs = m_xs;
  // Takes a few samples beyond the clip on both sides, since the line at the edge depends on its
  // neighbours. i1 is exclusive. With xs = 10 and a clip from 500 to 599 in the plot, samples 48
  // to 61 are used if the seam is that long.
  const int i0 = std::clamp((clip.left() - g.x0) / xs - 2, 0, n);
  const int i1 = std::clamp((clip.right() - g.x0) / xs + 3, 0, n);
  if (i0 >= i1) return;
  auto y = [&](int v) { return double(g.plotBottom - m_ys * v); };
  QPolygonF pts;
  switch (g_drawMode) {
    case 0:
      // Two points per sample, at its left and right edge with the same value, give a level step
      // and an upright jump to the next one.
      for (int i = i0; i < i1; ++i) {
        const double v = y(mess::RawValue(m_seam, c, i));
        pts << QPointF(g.x0 + i * xs, v) << QPointF(g.x0 + (i + 1) * xs, v);
      }
      break;
    case 1:
      if (i0 == 0) pts << QPointF(g.x0, y(mess::RawValue(m_seam, c, 0)));
      // Point i is the centre of sample i - 1: with xs = 10, i = 3 lies at 25, the middle of
      // sample 2. The points before and after the loop carry the first and last value level to the
      // ends of the plot.
      for (int i = std::max(1, i0); i <= i1; ++i)
        pts << QPointF(g.x0 + i * xs - xs / 2.0, y(mess::RawValue(m_seam, c, i - 1)));
      if (i1 == n) pts << QPointF(g.x0 + n * xs - 1, y(mess::RawValue(m_seam, c, n - 1)));
      break;
    default:
      for (int px = i0 * xs; px < i1 * xs; ++px) {
        // One point per pixel column, with u as the position counted from sample centres. With xs
        // = 10, px = 25 gives u = 2.05, so k = 2 and the curve is 0.05 of the way to sample 3.
        // Near the ends k - 1 can be -2 and k + 2 can be n + 1, so RawValue has to accept indexes
        // outside the seam.
        const double u = (px + 0.5 - xs / 2.0) / xs;
        const int k = int(std::floor(u));
        const double v = mess::ClampedSpline(mess::RawValue(m_seam, c, k - 1), mess::RawValue(m_seam, c, k),
                                             mess::RawValue(m_seam, c, k + 1), mess::RawValue(m_seam, c, k + 2), u - k);
        pts << QPointF(g.x0 + px, g.plotBottom - m_ys * v);
      }
      break;
  }
  QColor color = Pal(4 + c);
  color.setAlpha(204);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(1, 1);
  // The pen grows with the smaller scale, from 2 to 5 pixels: scales of 4 and 10 give 3.
  p.setPen(QPen(color, std::clamp(std::min(m_xs, m_ys) - 1, 2, 5), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(pts);
  p.restore();
}

// Draws the program steps or the event bits as rows of coloured cells. A sample lies in at most
// one program row but may be set in several event rows. The row label is filled with the cell
// colour when the sample under the cursor belongs to the row.
void CMessPicture::DrawStripe(QPainter& p, int top, int rows, bool program, const QRect& clip, bool) {
  const Geometry g(*this);
  const int rh = m_fh + 4, n = m_seam.Count();
  const int cellBase = program ? 18 : 34, labelBase = program ? 26 : 40;
  const int cursorRow = program ? mess::ProgramStep(m_seam, m_cursor) : -1;
  const int i0 = std::clamp((clip.left() - g.x0) / m_xs - 1, 0, n);
  const int i1 = std::clamp((clip.right() - g.x0) / m_xs + 2, 0, n);
  for (int r = 0; r < rows; ++r) {
    // Row 0 is the lowest, so the index is turned round.
    const int rowTop = top + (rows - 1 - r) * rh;
    // Cells of the samples in this row.
    for (int i = i0; i < i1;) {
      const bool on = program ? mess::ProgramStep(m_seam, i) == r : mess::EventBit(m_seam, i, r);
      if (!on) { ++i; continue; }
      // Joins neighbouring samples of the row into one rectangle: if samples 5 to 7 are set, one
      // cell of 3 * m_xs is filled. Going on from j skips what has been drawn.
      int j = i + 1;
      while (j < i1 && (program ? mess::ProgramStep(m_seam, j) == r : mess::EventBit(m_seam, j, r))) ++j;
      p.fillRect(QRect(g.x0 + i * m_xs, rowTop + rh - (m_fh + 1), (j - i) * m_xs, m_fh + 1), Pal(cellBase + r));
      i = j;
    }
    p.setPen(Pal(2));
    p.drawLine(g.x0 - 2, rowTop, g.x0 + 1, rowTop);
    p.setPen(Pal(46));
    p.drawLine(g.x0 + 2, rowTop, g.x0 + g.width, rowTop);
    const bool marked = program ? cursorRow == r : mess::EventBit(m_seam, m_cursor, r);
    const QRect label(g.innerLeft + 2, rowTop + 1, m_labelWidth - 4, rh - 1);
    p.fillRect(label, marked ? Pal(cellBase + r) : Pal(1));
    p.setPen(marked ? Pal(1) : Pal(labelBase + r));
    p.drawText(label, Qt::AlignRight | Qt::AlignBottom, program ? mess::ProgramName(r) : mess::EventName(r));
  }
  p.setPen(Pal(2));
  p.drawLine(g.x0, top, g.x0, top + rows * rh);
  p.drawLine(g.x0 - 2, top + rows * rh, g.x0 + g.width, top + rows * rh);
}

void CMessPicture::DrawBoxes(QPainter& p, bool output) {
  const bool metric = Metric();
  const QRect column(m_chart.width() + 2 * kMargin, kMargin, m_boxes.width(), m_boxes.height());
  if (!output) p.fillRect(column, ScreenPalette().color(QPalette::Window));
  const bool valid = m_cursor >= 0 && m_cursor < m_seam.Count();
  for (int b = 0; b < 8; ++b) {
    const QRect r = BoxRect(b);
    const bool channel = b < mess::kChannels;
    // An absent channel leaves its place empty instead of moving the others up, so each index
    // keeps its BoxRect.
    if (channel && !mess::ChannelPresent(m_seam.layout, b)) continue;
    if (!output) {
      const bool high = channel && b == m_highlight;
      p.fillRect(r, ScreenPalette().color(high ? QPalette::Button : QPalette::Base));
      qDrawShadePanel(&p, r, ScreenPalette(), high, 1);
    }
    const QRect in = r.adjusted(kEdge + 2, kEdge + 2, -kEdge - 2, -kEdge - 2);
    const QRect square(in.left(), in.top(), m_fh, in.height());
    if (channel) {
      // The square is the curve's switch: filled in the curve's colour when it is shown, a sunken
      // empty field on the screen when it is hidden.
      if (m_curveOn[std::size_t(b)]) p.fillRect(square.adjusted(1, 1, -1, -1), Pal(4 + b));
      else if (!output) qDrawShadePanel(&p, square, ScreenPalette(), true, 1);
    }
    const QRect text = in.adjusted(m_fh + 2, 0, 0, 0);
    p.setPen(Pal(3));
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, channel ? mess::ChannelTitle(m_seam.layout, b) : LoadK7String(62023));
    if (valid) {
      const QRect unitRect(in.right() - m_unitWidth, in.top(), m_unitWidth + 1, in.height());
      QString value, unit;
      if (channel) {
        value = mess::FormatValue(m_seam.layout, b, mess::RawValue(m_seam, b, m_cursor), metric);
        // An average of 0 counts as none, and the value then stands without brackets.
        const int avg = mess::StepAverage(m_seam, b, m_cursor);
        if (avg != 0) value = QStringLiteral("%1 (\u00F8%2)").arg(value, mess::FormatValue(m_seam.layout, b, avg, metric));
        unit = mess::ChannelUnit(m_seam.layout, b, metric);
      } else {
        value = mess::TimeText(m_seam.Interval(), m_cursor, m_seam.Count());
        unit = LoadK7String(62024);
      }
      p.drawText(QRect(text.left(), in.top(), unitRect.left() - 4 - text.left(), in.height()),
                 Qt::AlignRight | Qt::AlignVCenter, value);
      p.drawText(unitRect, Qt::AlignLeft | Qt::AlignVCenter, unit);
    }
    if (!output && ScreenFocus() && b == m_focusBox) {
      p.save();
      p.setPen(QPen(Pal(3), 1, Qt::DotLine));
      p.drawRect(r.adjusted(1, 1, -2, -2));
      p.restore();
    }
  }
}

// ---- events -------------------------------------------------------------------------------------

void CMessView::paintEvent(QPaintEvent* e) {
  QPainter p(viewport());
  // The buffer holds no cursor. Copying it first wipes the column of the last paint, so the XOR
  // below starts from clean pixels and cannot cancel itself out.
  p.drawImage(e->rect(), m_buffer, e->rect());
  if (m_cursor >= 0 && m_cursor < m_seam.Count()) {
    const QRect plot = PlotRect();
    const Geometry g(*this);
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    p.fillRect(QRect(g.x0 + m_cursor * m_xs, plot.top(), m_xs, plot.height()).translated(ContentOffset()), Qt::white);
  }
}

void CMessView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  Relayout();
}

// The buffer holds just the visible part, so scrolling means drawing it again at the new offset
// rather than shifting pixels.
void CMessView::scrollContentsBy(int, int) { RedrawBuffer(); }

// Expects a valid sample or -1 for no cursor; the callers check the range.
void CMessView::SetCursorSample(int sample) {
  if (sample == m_cursor) return;
  const Geometry g(*this);
  const QRect plot = PlotRect();
  const QPoint off = ContentOffset();
  const int old = m_cursor;
  // Has to be set before the redraws below, which take the marked labels and the box values from
  // it.
  m_cursor = sample;
  // Only what a cursor move changes: the labels, the boxes and the two cursor columns.
  RedrawBufferRect(QRect(QPoint(g.innerLeft, g.progTop), QPoint(g.x0 - 1, g.evBottom)));
  RedrawBufferRect(QRect(m_chart.width() + 2 * kMargin, kMargin, m_boxes.width(), m_boxes.height()));
  for (int s : {old, sample})
    if (s >= 0) viewport()->update(QRect(g.x0 + s * m_xs, plot.top(), m_xs, plot.height()).translated(off));
}

// An index outside the seam hides the cursor instead of stopping at the nearest end.
void CMessView::MoveCursorToSample(int sample) { SetCursorSample(sample >= 0 && sample < m_seam.Count() ? sample : -1); }

void CMessView::mouseMoveEvent(QMouseEvent* e) {
  if (!isEnabled()) return;
  const QPoint pt = e->position().toPoint() - ContentOffset();
  const QRect plot = PlotRect();
  // Outside the plot's height or over the box column the cursor stays where it was, so its values
  // can still be read. Over the row labels, or right of the last sample but still in the chart, it
  // is removed.
  if (pt.y() < plot.top() || pt.y() > plot.bottom()) return;
  if (pt.x() < kMargin || pt.x() >= kMargin + m_chart.width()) return;
  const int x = pt.x() - plot.left();
  // The sign is tested first because integer division rounds towards zero: -3 / 10 would be 0 and
  // pick the first sample.
  const int s = x < 0 ? -1 : x / m_xs;
  SetCursorSample(s < m_seam.Count() ? s : -1);
}

// In a channel's box, the colour square switches the curve and the rest makes the channel the
// highlighted one; an absent channel only takes the focus box. A click on the chart goes to the
// next draw mode. The time box does not react.
void CMessView::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  const QPoint pt = e->position().toPoint() - ContentOffset();
  for (int b = 0; b < mess::kChannels; ++b) {
    const QRect r = BoxRect(b);
    if (!r.contains(pt)) continue;
    m_focusBox = b;
    if (mess::ChannelPresent(m_seam.layout, b)) {
      const bool onSquare = pt.x() < r.left() + kEdge + 2 + m_fh;
      if (onSquare) m_curveOn[std::size_t(b)] = !m_curveOn[std::size_t(b)];
      else m_highlight = b;
    }
    RedrawChart();
    return;
  }
  if (QRect(kMargin, kMargin, m_chart.width(), m_chart.height()).contains(pt)) {
    SetDrawMode(g_drawMode + 1);
    RedrawChart();
  }
}

void CMessView::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  // A negative box means the focus left by Tab, so an entry box is chosen: the first one, or the
  // last present channel when coming in backwards. Otherwise the former box is kept, for instance
  // when the window becomes active again.
  if (m_focusBox < 0) {
    m_focusBox = 0;
    if (e->reason() == Qt::BacktabFocusReason)
      for (int c = mess::kChannels - 1; c >= 0; --c)
        if (mess::ChannelPresent(m_seam.layout, c)) { m_focusBox = c; break; }
  }
  RedrawBufferRect(BoxRect(m_focusBox));
}

void CMessView::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  if (m_focusBox >= 0) RedrawBufferRect(BoxRect(m_focusBox));
}

bool CMessView::LeaveView(bool backwards) {
  // Has to be cleared before the focus moves, since focusInEvent chooses an entry box by direction
  // only when it is negative.
  m_focusBox = -1;
  return QAbstractScrollArea::focusNextPrevChild(!backwards);
}

// Tab and Shift+Tab walk through the boxes before they leave the view; true tells Qt that the key
// has been used. Going forward ends at the first absent channel, so channels behind a gap are not
// reached this way.
bool CMessView::focusNextPrevChild(bool next) {
  if (!hasFocus()) return QAbstractScrollArea::focusNextPrevChild(next);
  const int old = m_focusBox;
  if (next) {
    const int b = m_focusBox + 1;
    if (b >= mess::kChannels || !mess::ChannelPresent(m_seam.layout, b)) {
      RedrawBufferRect(BoxRect(old));
      m_focusBox = 0;
      return LeaveView(false);
    }
    m_focusBox = b;
  } else {
    if (m_focusBox - 1 < 0) {
      RedrawBufferRect(BoxRect(old));
      return LeaveView(true);
    }
    m_focusBox -= 1;
  }
  RedrawBufferRect(BoxRect(old));
  RedrawBufferRect(BoxRect(m_focusBox));
  return true;
}

void CMessView::keyPressEvent(QKeyEvent* e) {
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const int old = m_focusBox;
  auto highestPresent = [&] {
    for (int c = mess::kChannels - 1; c >= 0; --c)
      if (mess::ChannelPresent(m_seam.layout, c)) return c;
    return 0;
  };
  // The pointers are null while a bar is hidden, and the keys below take that as nothing to
  // scroll. The policies are those set by UpdateScrollBars.
  QScrollBar* v = verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn ? verticalScrollBar() : nullptr;
  QScrollBar* h = horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn ? horizontalScrollBar() : nullptr;
  switch (e->key()) {
    case Qt::Key_Down:
      if (v) { v->triggerAction(ctrl ? QAbstractSlider::SliderPageStepAdd : QAbstractSlider::SliderSingleStepAdd); return; }
      // Without a vertical bar the arrow keys move the focus box and wrap round: down from the
      // last present channel goes to box 0, up from box 0 to the highest present one. Only these
      // two keys reach the redraw at the end of the method.
      m_focusBox = (m_focusBox + 1 < mess::kChannels && mess::ChannelPresent(m_seam.layout, m_focusBox + 1)) ? m_focusBox + 1 : 0;
      break;
    case Qt::Key_Up:
      if (v) { v->triggerAction(ctrl ? QAbstractSlider::SliderPageStepSub : QAbstractSlider::SliderSingleStepSub); return; }
      m_focusBox = m_focusBox - 1 < 0 ? highestPresent() : m_focusBox - 1;
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (m_focusBox >= 0 && mess::ChannelPresent(m_seam.layout, m_focusBox)) {
        m_highlight = m_focusBox;
        // Highlighting by key also switches the curve on, unlike a click on the box, which leaves
        // the switch as it is.
        m_curveOn[std::size_t(m_focusBox)] = true;
        RedrawChart();
      }
      return;
    case Qt::Key_Space:
      if (m_focusBox >= 0 && mess::ChannelPresent(m_seam.layout, m_focusBox)) {
        m_curveOn[std::size_t(m_focusBox)] = !m_curveOn[std::size_t(m_focusBox)];
        RedrawChart();
      }
      return;
    case Qt::Key_Escape:
      // Posted rather than sent, so the parent handles the key after this method has returned and
      // may close the window then. Qt deletes the posted event.
      if (parentWidget())
        QCoreApplication::postEvent(parentWidget(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
      return;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      if (v) {
        const bool up = e->key() == Qt::Key_PageUp;
        v->triggerAction(ctrl ? (up ? QAbstractSlider::SliderToMinimum : QAbstractSlider::SliderToMaximum)
                              : (up ? QAbstractSlider::SliderPageStepSub : QAbstractSlider::SliderPageStepAdd));
      }
      return;
    case Qt::Key_Home:
    case Qt::Key_End: {
      const bool home = e->key() == Qt::Key_Home;
      // Home and End move sideways. With Ctrl they move up and down if there is a vertical bar,
      // and sideways if not.
      QScrollBar* bar = ctrl && v ? v : h;
      if (bar) bar->triggerAction(home ? QAbstractSlider::SliderToMinimum : QAbstractSlider::SliderToMaximum);
      return;
    }
    case Qt::Key_Left:
    case Qt::Key_Right: {
      const bool left = e->key() == Qt::Key_Left;
      if (ctrl) {
        if (HasData() && m_cursor >= 0 && m_cursor < m_seam.Count()) {
          // Only asks for a cut; the seam here stays unchanged. The end is exclusive: with the
          // cursor on sample 40 of 100, Ctrl+Left names samples 0 to 39 and keeps the one under
          // the cursor, while Ctrl+Right names 40 to 99 and includes it.
          if (left) Q_EMIT CutRequested(0, m_cursor);
          else Q_EMIT CutRequested(m_cursor, m_seam.Count());
        }
        return;
      }
      if (h) h->triggerAction(left ? QAbstractSlider::SliderSingleStepSub : QAbstractSlider::SliderSingleStepAdd);
      return;
    }
    case Qt::Key_E:
      if (ctrl) { Export(); return; }
      QAbstractScrollArea::keyPressEvent(e);
      return;
    case Qt::Key_Plus:
    case Qt::Key_Minus:
      if (ctrl) { K7App()->ZoomFont(e->key() == Qt::Key_Plus ? 10 : -10, QDateTime::currentMSecsSinceEpoch()); return; }
      QAbstractScrollArea::keyPressEvent(e);
      return;
    default:
      QAbstractScrollArea::keyPressEvent(e);
      return;
  }
  // Both boxes are drawn again, the old one to lose the focus frame and the new one to get it.
  if (old >= 0) RedrawBufferRect(BoxRect(old));
  RedrawBufferRect(BoxRect(m_focusBox));
}
