/*
 * Takes a measurement window apart for reports and for the printed page. The position of the
 * selected seam's part is read at once, the report sections carry callbacks that ask the two views
 * for their content later, and the page is drawn directly from the same views.
 */
#include "views/MeasureReport.h"

#include "core/K7Strings.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/CSchweissView.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextStream>

#include <algorithm>

ReportPartPosition MeasurePartPosition(const CMeasureWnd& wnd) {
  ReportPartPosition pos;
  int block = 0, group = 0, part = 0;
  // Without a selected seam the untouched default position is returned. A missing name further
  // down leaves only the name empty; the numbers stay.
  if (!wnd.GetSelectedSeamIds(&block, &group, &part)) return pos;
  pos.block = unsigned(block);
  pos.group = unsigned(group);
  pos.part = unsigned(part);
  QString name;
  if (wnd.GetPartName(&name)) pos.name = name.trimmed();
  return pos;
}

std::vector<ReportSection> MeasureReportSections(CMeasureWnd& wnd) {
  std::vector<ReportSection> out;
  CMessView* values = wnd.ValueView();
  CSchweissView* part = wnd.PartView();
  ReportSection diagram;
  diagram.heading = LoadK7String(kIdsDiagram);
  // The picture is taken now, while the callbacks below read the view when they run. They hold
  // plain pointers, so the window must outlive the sections.
  diagram.picture = values->CreateBitmap(0);
  diagram.html = [values] {
    QString html;
    QTextStream s(&html);
    values->ExportHtml(s);
    s.flush();
    return html;
  };
  diagram.text = [values](QTextStream& s, const QString& prefix) { values->ExportText(s, prefix); };
  diagram.csv = [values](QTextStream& s, const QString& prefix) { values->ExportCsv(s, prefix); };
  out.push_back(std::move(diagram));
  ReportSection table;
  table.heading = LoadK7String(kIdsPart);
  table.html = [part] { return part->ExportHtml(); };
  table.text = [part](QTextStream& s, const QString& prefix) { part->ExportText(s, prefix); };
  table.csv = [part](QTextStream& s, const QString& prefix) { part->ExportCsv(s, prefix); };
  out.push_back(std::move(table));
  return out;
}

// With h = 10, a diagram 200 high starts at 30 and ends at 230; the part then starts at 260, and a
// height of 100 gives an extent of 360. If the part cannot be printed, the extent ends at 230.
QSize DrawMeasurePage(QPainter& painter, CMeasureWnd& wnd, int h, int pageWidth, int fontSize) {
  const QFontMetrics fm(painter.font(), painter.device());
  int y = 0, width = 0;
  painter.drawText(QPoint(0, y + h + fm.ascent()), LoadK7String(kIdsDiagram));
  painter.save();
  painter.translate(0, y + 3 * h);
  const QSize diagram = wnd.ValueView()->RenderPage(painter, fontSize, pageWidth);
  painter.restore();
  y += 3 * h + diagram.height();
  width = std::max(width, diagram.width());
  if (wnd.PartView()->CanPrint()) {
    painter.drawText(QPoint(0, y + h + fm.ascent()), LoadK7String(kIdsPart));
    y += 2 * h;
    // The part is indented and set one more line down, as every part on a printed page.
    y += h;
    painter.save();
    painter.translate(10, y);
    const QSize part = wnd.PartView()->Render(painter, fontSize);
    painter.restore();
    y += part.height();
    width = std::max(width, part.width() + 10);
  }
  return QSize(width, y);
}
