#include "views/PrintScaledPage.h"

#include "core/CK7ToolApp.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "core/K7SmallDialogs.h"

#include <QImage>
#include <QPainter>
#include <QPageLayout>
#include <QPrintDialog>
#include <QPrinter>

namespace {

constexpr int kMaxPasses = 10;

std::function<void(CPrnWaitDlg&, int)>& PassHook() {
  static std::function<void(CPrnWaitDlg&, int)> hook;
  return hook;
}

// Whether the new extent is not larger than the previous one and less than 5 % smaller.
bool Settled(int previous, int now) { return previous >= now && qint64(previous) * 100 < qint64(now) * 105; }

}  // namespace

void SetPrintPassHook(std::function<void(CPrnWaitDlg& wait, int pass)> hook) { PassHook() = std::move(hook); }

QRect PageMappingViewport(QSize dpi, QSize paper, QPoint offset, QSize extent) {
  if (extent.width() <= 0 || extent.height() <= 0 || dpi.width() <= 0 || dpi.height() <= 0) return {};
  // One inch left, half an inch right; one inch top and bottom.
  qint64 w = paper.width() - dpi.width() * 3 / 2;
  qint64 h = paper.height() - dpi.height() * 2;
  if (w <= 0 || h <= 0) return {};
  const qint64 cx = extent.width(), cy = extent.height();
  if (cx * h < cy * w) w = cx * h / cy;
  else h = cy * w / cx;
  return QRect(QPoint(dpi.width() - offset.x(), dpi.height() - offset.y()), QSize(int(w), int(h)));
}

void SetPageMapping(QPainter& painter, const QPrinter& printer, QSize extent) {
  const int dpi = printer.resolution();
  const QPageLayout layout = printer.pageLayout();
  const QRect paper = layout.fullRectPixels(dpi);
  const QRect printable = layout.paintRectPixels(dpi);
  const QRect viewport =
      PageMappingViewport(QSize(dpi, dpi), paper.size(), printable.topLeft() - paper.topLeft(), extent);
  if (viewport.isEmpty()) return;
  painter.setWindow(0, 0, extent.width(), extent.height());
  painter.setViewport(viewport);
}

CPageMeasure MeasureScaledPage(const std::function<QSize(QSize previous)>& measure,
                               const std::function<bool()>& abort) {
  CPageMeasure m;
  QSize previous(0, 0), mapping;
  for (int pass = 1;; ++pass) {
    if (abort && abort()) {
      m.aborted = true;
      return m;
    }
    QSize now = measure(mapping);
    m.passes = pass;
    if ((Settled(previous.width(), now.width()) && Settled(previous.height(), now.height())) ||
        pass >= kMaxPasses) {
      m.extent = previous;
      return m;
    }
    // A side that shrank by less than 5 % keeps its previous length, so the layout settles.
    if (previous.width() >= now.width() && qint64(now.width()) * 105 >= qint64(previous.width()) * 100)
      now.setWidth(previous.width());
    if (previous.height() >= now.height() && qint64(now.height()) * 105 >= qint64(previous.height()) * 100)
      now.setHeight(previous.height());
    mapping = now;
    previous = now;
  }
}

bool PrintScaledPageTo(QPrinter& printer, const PageCallback& page, QWidget* parent, QString* error) {
  auto fail = [&](const QString& text) {
    if (error) *error = text;
    else AppMessageBox(parent, text, kMbOk | kMbIconError);
    return false;
  };
  CWaitDisableWnd guard(parent);
  // The measuring passes draw on a surface of the printer's resolution that sends nothing.
  QImage surface(1, 1, QImage::Format_RGB32);
  const int dpm = int(printer.resolution() / 0.0254 + 0.5);
  surface.setDotsPerMeterX(dpm);
  surface.setDotsPerMeterY(dpm);
  // The measuring passes draw on an image and end within a few milliseconds: they run
  // through without letting events in, so nothing changes the data they draw meanwhile.
  CPrnWaitDlg wait;
  wait.show();
  int pass = 0;
  const CPageMeasure m = MeasureScaledPage(
      [&](QSize mapping) {
        surface.fill(Qt::white);
        QPainter p(&surface);
        if (!mapping.isEmpty()) SetPageMapping(p, printer, mapping);
        const QSize extent = page(p);
        p.end();
        return extent;
      },
      [&] {
        ++pass;
        if (PassHook()) PassHook()(wait, pass);
        return wait.IsAborted();
      });
  wait.hide();
  if (m.aborted) return false;
  if (m.extent.width() <= 0 || m.extent.height() <= 0) return fail(LoadK7String(62092));

  printer.setDocName(QStringLiteral("K7Tool"));
  printer.setCreator(QStringLiteral("K7Tool"));
  QPainter p;
  if (!p.begin(&printer)) return fail(LoadK7String(62091));
  SetPageMapping(p, printer, m.extent);
  page(p);
  if (!p.end() || printer.printerState() == QPrinter::Error) return fail(LoadK7String(62091));
  return true;
}

bool PrintScaledPage(const PageCallback& page, QWidget* parent) {
  QPrinter printer(QPrinter::HighResolution);
  QPrintDialog dialog(&printer, parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  return PrintScaledPageTo(printer, page, parent);
}
