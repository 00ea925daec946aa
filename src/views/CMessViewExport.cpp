// The measured-value view's tables (HTML, text, CSV), its renderings into images, SVG and
// pages, and the export command.
#include "core/CK7ToolApp.h"
#include "core/K7Draw.h"
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicetree/ReportWriter.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/CSchweissView.h"
#include "views/ExportFileNames.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>
#include <QTextStream>

#include <algorithm>

namespace {

constexpr char kSetup[] = "Setup";
constexpr char kLastExportPath[] = "LastExportPath";
constexpr char kFilterIndexKey[] = "StdFilterIndex";
// Filter positions counted from 1, as Export stores them and ExportToFile switches on them. From
// kFirstImage on, the number minus 6 is the position in CSchweissView::ExportImageFormats, so 7
// means the second image format.
enum ExportIndex { kHtml = 1, kText = 2, kCsv = 3, kBmp = 4, kSvg = 5, kFirstImage = 6 };

QString Hex(int index) { return QStringLiteral("%1").arg(GetPaletteColorHtml(index, false), 6, 16, QLatin1Char('0')).toUpper(); }

// Reads text of the form name|pattern|name|pattern and keeps the names only. The bound i + 1 <
// size skips a last piece without a partner: "A|*.a|B|*.b|" splits into five pieces and yields A
// and B.
QStringList SplitFilter(const QString& text) {
  QStringList out;
  const QStringList parts = text.split(QLatin1Char('|'));
  for (int i = 0; i + 1 < parts.size(); i += 2)
    if (!parts[i].isEmpty()) out << parts[i];
  return out;
}

// The table's columns: captions and, per sample, the cell texts (marks "X" for rows).
struct Table {
  QStringList captions;
  int valueColumns = 0;  // time + present channels; the rest are program and event marks
  std::vector<QStringList> rows;
};

// Fixes the column order that the three table writers rely on: time, present channels, program
// rows, event rows. With 3 channels present, valueColumns is 4 and column 4 is the first program
// mark.
Table BuildTable(const mess::SeamData& s, bool metric) {
  Table t;
  const int n = s.Count();
  const int rows = mess::ProgramRowCount(s);
  std::vector<int> channels;
  for (int c = 0; c < mess::kChannels; ++c)
    if (mess::ChannelPresent(s.layout, c)) channels.push_back(c);
  t.captions << mess::TimeCaption();
  for (int c : channels) t.captions << mess::ChannelCaption(s.layout, c, metric);
  t.valueColumns = int(t.captions.size());
  for (int r = 0; r < rows; ++r) t.captions << mess::ProgramName(r);
  for (int e = 0; e < mess::kEventRows; ++e) t.captions << mess::EventName(e);
  t.rows.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    QStringList row;
    row << mess::TimeText(s.Interval(), i, n);
    for (int c : channels) row << mess::FormatValue(s.layout, c, mess::RawValue(s, c, i), metric);
    const int step = mess::ProgramStep(s, i);
    // ProgramStep gives one row number per sample, so at most one program cell of a row is marked;
    // events are tested bit by bit and can overlap.
    for (int r = 0; r < rows; ++r) row << (step == r ? QStringLiteral("X") : QString());
    for (int e = 0; e < mess::kEventRows; ++e) row << (mess::EventBit(s, i, e) ? QStringLiteral("X") : QString());
    t.rows.push_back(row);
  }
  return t;
}

// A CSV cell: quoted, inner quotes doubled.
QString CsvCell(const QString& text) {
  QString s = text;
  s.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  // The comma is part of the cell, so a line built from these cells ends with one. The text a"b
  // becomes "a""b", here.
  return QLatin1Char('"') + s + QStringLiteral("\",");
}

CMessView::SaveDialogHandler& SaveHandler() {
  static CMessView::SaveDialogHandler handler;
  return handler;
}

}  // namespace

void CMessView::SetSaveDialogHandler(SaveDialogHandler handler) { SaveHandler() = std::move(handler); }

void CMessView::ExportHtml(QTextStream& out) {
  if (!HasData()) return;
  const Table t = BuildTable(m_seam, K7App()->MetricUnits());
  const int rows = mess::ProgramRowCount(m_seam);
  out << QStringLiteral("<TABLE SUMMARY=\"%1\" BORDER=1 BORDERCOLOR=#%2 BGCOLOR=#%3 CELLSPACING=0 CELLPADDING=2>\r\n")
             .arg(LoadK7String(62015).toHtmlEscaped(), Hex(3), Hex(1));
  out << "<TR>";
  for (int k = 0; k < t.captions.size(); ++k)
    out << QStringLiteral("<TD BGCOLOR=#%1%2><FONT SIZE=-1 COLOR=#%3>%4</FONT></TD>")
               .arg(Hex(52), k == 0 ? QString() : QStringLiteral(" ALIGN=CENTER"), Hex(50), t.captions[k].toHtmlEscaped());
  out << "</TR>\r\n";
  // Collected in the same ascending order as in BuildTable, so channels[k] belongs to row[k + 1];
  // column 0 is the time. The channel number is needed for the colour: channel 2 uses palette
  // entry 13 even when channel 1 is absent.
  std::vector<int> channels;
  for (int c = 0; c < mess::kChannels; ++c)
    if (mess::ChannelPresent(m_seam.layout, c)) channels.push_back(c);
  for (const QStringList& row : t.rows) {
    out << "<TR>";
    out << QStringLiteral("<TD BGCOLOR=#%1 ALIGN=RIGHT><FONT SIZE=-1 COLOR=#%2>%3</FONT></TD>")
               .arg(Hex(51), Hex(49), row[0].toHtmlEscaped());
    for (std::size_t k = 0; k < channels.size(); ++k)
      out << QStringLiteral("<TD ALIGN=CENTER><FONT SIZE=-1 COLOR=#%1>%2</FONT></TD>")
                 .arg(Hex(11 + channels[k]), row[int(k) + 1].toHtmlEscaped());
    for (int k = t.valueColumns; k < row.size(); ++k) {
      const int mark = k - t.valueColumns;
      // Program marks take palette entries from 18, event marks from 34. With 8 program rows, mark
      // 2 gives 20 and mark 9 gives 34 + 1 = 35.
      const int color = mark < rows ? 18 + mark : 34 + (mark - rows);
      if (!row[k].isEmpty())
        out << QStringLiteral("<TD BGCOLOR=#%1 ALIGN=CENTER><FONT SIZE=-1 COLOR=#%1>&nbsp;</FONT></TD>").arg(Hex(color));
      else
        out << QStringLiteral("<TD ALIGN=CENTER><FONT SIZE=-1 COLOR=#%1>&nbsp;</FONT></TD>").arg(Hex(51));
    }
    out << "</TR>\r\n";
  }
  out << "</TABLE>\r\n";
}

void CMessView::ExportText(QTextStream& out, const QString& prefix) {
  if (!HasData()) return;
  const Table t = BuildTable(m_seam, K7App()->MetricUnits());
  std::vector<int> widths(std::size_t(t.captions.size()));
  for (int k = 0; k < t.captions.size(); ++k) widths[std::size_t(k)] = int(t.captions[k].size());
  for (const QStringList& row : t.rows)
    for (int k = 0; k < t.valueColumns; ++k) widths[std::size_t(k)] = std::max(widths[std::size_t(k)], int(row[k].size()));
  // Widths 4 and 3 give +----+---+ after the prefix. The line end is part of the string, so it is
  // written as it stands above the captions, below them and at the end.
  QString sep = prefix + QLatin1Char('+');
  for (int w : widths) sep += QString(w, QLatin1Char('-')) + QLatin1Char('+');
  sep += QStringLiteral("\r\n");
  out << sep << prefix << '|';
  for (int k = 0; k < t.captions.size(); ++k) {
    const int w = widths[std::size_t(k)];
    out << (k < t.valueColumns ? t.captions[k].rightJustified(w) : t.captions[k].leftJustified(w)) << '|';
  }
  out << "\r\n" << sep;
  for (const QStringList& row : t.rows) {
    out << prefix << '|';
    for (int k = 0; k < row.size(); ++k) out << row[k].rightJustified(widths[std::size_t(k)]) << '|';
    out << "\r\n";
  }
  out << sep;
}

// The prefix goes out unquoted in front of every line, captions included, so a caller who wants it
// as separate cells has to pass it with its own quotes and commas.
void CMessView::ExportCsv(QTextStream& out, const QString& prefix) {
  if (!HasData()) return;
  const Table t = BuildTable(m_seam, K7App()->MetricUnits());
  out << prefix;
  for (const QString& c : t.captions) out << CsvCell(c);
  out << "\r\n";
  for (const QStringList& row : t.rows) {
    out << prefix;
    for (int k = 0; k < row.size(); ++k) {
      if (k < t.valueColumns) out << CsvCell(row[k]);
      else out << (row[k].isEmpty() ? "," : "1,");
    }
    out << "\r\n";
  }
}

// Draws with fixed steps of 3 pixels per sample and per raw value. The layout fields are shared
// with the screen, so the screen's font and layout are set up again before returning, and the size
// is copied before that.
QSize CMessView::Render(QPainter& painter, int fontSize) {
  if (!HasData()) return QSize();
  SetFontSize(fontSize > 0 ? fontSize : K7App()->GetFontSize());
  Reset();
  m_xs = m_ys = 3;
  ComputeSizes();
  const QSize size = m_content;
  DrawPicture(painter, true, QRect(QPoint(0, 0), size));
  SetFontSize(K7App()->GetFontSize());
  m_ys = 0;
  Relayout();
  return size;
}

QImage CMessPicture::PaintBitmap(int fontSize) {
  if (!HasData()) return QImage();
  SetFontSize(fontSize > 0 ? fontSize : K7App()->GetFontSize());
  // One sizing pass: the content grows by n pixels per step of xs and m per step of ys, so
  // the steps that reach 1024 x 768 follow from the size at xs = ys = 0.
  Reset();
  m_xs = m_ys = 0;
  ComputeSizes();
  const QSize base = m_content;
  const int n = m_seam.Count(), m = m_maxRaw;
  const int chartFixed = m_chart.height() + 2 * kMargin;
  // Rounds up: with a base width of 224 and 300 samples, (800 + 299) / 300 = 3, and 224 + 900
  // reaches 1024. HasData above keeps n from being 0. The lower bound 3 also covers a base wider
  // than 1024, where the quotient is zero or negative.
  m_xs = std::max(3, (1024 - base.width() + n - 1) / n);
  m_ys = std::max(3, (768 - chartFixed + m - 1) / m);
  ComputeSizes();
  QImage image(m_content.expandedTo(QSize(1024, 768)), QImage::Format_RGB32);
  image.fill(K7ColorToQColor(GetPaletteColor(1, false)));
  {
    QPainter p(&image);
    DrawPicture(p, true, QRect(QPoint(0, 0), image.size()));
  }
  return image;
}

// Wraps PaintBitmap, which leaves its font and steps in the object, and then lays the view out for
// the screen again. Without data nothing was changed, so the null image is returned at once.
QImage CMessView::CreateBitmap(int fontSize) {
  QImage image = PaintBitmap(fontSize);
  if (image.isNull()) return image;
  SetFontSize(K7App()->GetFontSize());
  m_ys = 0;
  Relayout();
  return image;
}

QSize CMessView::RenderPage(QPainter& painter, int fontSize, int pageWidth) {
  if (!HasData()) return QSize();
  SetFontSize(fontSize > 0 ? fontSize : K7App()->GetFontSize());
  m_ys = 0;
  LayoutTo(std::max(512, pageWidth), 0);
  const QSize size = m_content;
  DrawPicture(painter, true, QRect(QPoint(0, 0), size));
  SetFontSize(K7App()->GetFontSize());
  m_ys = 0;
  Relayout();
  return size;
}

QStringList CMessView::ExportFilters() {
  QStringList filters;
  // The list position plus 1 is the filter index of ExportToFile, so the two strings together have
  // to yield five names in the order of ExportIndex; the image formats then start at 6.
  filters << SplitFilter(LoadK7String(62039)) << SplitFilter(LoadK7String(62026));
  for (const QString& f : CSchweissView::ExportImageFormats()) {
    const QString ext = f == QLatin1String("jpeg") ? QStringLiteral("*.jpg *.jpeg") : QStringLiteral("*.") + f;
    filters << QStringLiteral("%1 (%2)").arg(f.toUpper(), ext);
  }
  return filters;
}

// Climbs the parent chain to the nearest CMeasureWnd. That one decides, so a blank part name there
// ends the search and the default title is used.
QString CMessView::ExportTitle() const {
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* mw = qobject_cast<CMeasureWnd*>(w)) {
      QString name;
      if (mw->GetPartName(&name) && !name.trimmed().isEmpty()) return name.trimmed();
      break;
    }
  return LoadK7String(62015);
}

bool CMessView::ExportToFile(const QString& path, int index, const QString& title, QString* error) {
  auto fail = [&](const QString& why) {
    if (error) *error = K7Format(LoadK7String(62090), path, why);
    return false;
  };
  if (!HasData()) return fail(QStringLiteral("-"));
  switch (index) {
    case kHtml:
    case kText:
    case kCsv: {
      // QSaveFile writes to a temporary file and replaces the target on commit; on a return before
      // that, an existing file stays as it was.
      QSaveFile file(path);
      if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
      QTextStream out(&file);
      out.setEncoding(QStringConverter::Utf16LE);
      out.setGenerateByteOrderMark(true);
      if (index == kHtml) {
        WriteHtmlHead(out, title);
        ExportHtml(out);
        out << "</BODY>\r\n</HTML>\r\n";
      } else if (index == kText) {
        ExportText(out, QString());
      } else {
        ExportCsv(out, QString());
      }
      // The stream buffers, so the text must reach the file before the status is tested and commit
      // puts the file in place.
      out.flush();
      if (out.status() != QTextStream::Ok || !file.commit()) return fail(file.errorString());
      return true;
    }
    case kBmp: {
      const QImage image = CreateBitmap(0);
      if (image.isNull() || !SaveBitmapAsBmp(image, path)) return fail(QStringLiteral("BMP"));
      return true;
    }
    case kSvg: {
      // Size the drawing first so that the SVG knows its extent before it is written.
      QImage probe(1, 1, QImage::Format_RGB32);
      QSize size;
      {
        QPainter p(&probe);
        // Run only for the size. It must use the same font size as the second Render, or the view
        // box would not fit the drawing.
        size = Render(p, 120);
      }
      QSvgGenerator svg;
      svg.setFileName(path);
      svg.setTitle(QStringLiteral("K7Tool"));
      svg.setSize(size);
      svg.setViewBox(QRect(QPoint(0, 0), size));
      QPainter p;
      if (!p.begin(&svg)) return fail(QStringLiteral("SVG"));
      Render(p, 120);
      // The generator completes the file when the painter ends, so the size test below has to come
      // after it.
      p.end();
      if (!QFileInfo::exists(path) || QFileInfo(path).size() == 0) return fail(QStringLiteral("SVG"));
      return true;
    }
    default: {
      const QStringList formats = CSchweissView::ExportImageFormats();
      const int k = index - kFirstImage;
      if (k < 0 || k >= formats.size()) return fail(QStringLiteral("?"));
      const QImage image = CreateBitmap(0);
      if (image.isNull()) return fail(QStringLiteral("-"));
      // The format is given explicitly, so the chosen filter decides the file's contents and not
      // the extension of path.
      QImageWriter writer(path, formats[k].toLatin1());
      if (formats[k] == QLatin1String("jpeg")) writer.setQuality(90);
      if (!writer.write(image)) return fail(writer.errorString());
      return true;
    }
  }
}

bool CMessView::Export() {
  if (!HasData()) return false;
  const QStringList filters = ExportFilters();
  CK7ToolApp* app = K7App();
  const QString folder = DialogStartFolder(app->GetProfileString(QLatin1String(kSetup), QLatin1String(kLastExportPath)));
  int index = app->GetProfileInt(QLatin1String(kSetup), QLatin1String(kFilterIndexKey), 1);
  // A stored index can lie outside the current list, whose length follows ExportImageFormats; it
  // then falls back to the first filter.
  if (index < 1 || index > filters.size()) index = 1;
  const QString title = ExportTitle();
  QString name = title;
  MakeValidFileName(name);
  const QString proposed = PathForFilter(QDir(folder).filePath(name), filters, index);
  QString path;
  if (SaveHandler()) {
    path = SaveHandler()(filters, proposed, &index);
  } else {
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.value(index - 1));
    FollowFilterExtension(dialog);
    dialog.setDirectory(folder);
    dialog.selectFile(QFileInfo(proposed).fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    path = dialog.selectedFiles().first();
    // indexOf answers -1 for an unknown filter, which becomes 0 and is rejected below like a
    // cancelled dialog.
    index = int(filters.indexOf(dialog.selectedNameFilter())) + 1;
  }
  if (path.isEmpty() || index < 1) return false;
  path = PathForFilter(path, filters, index);
  // Folder and filter are remembered before writing, so they are kept even when the export fails.
  app->WriteProfileString(QLatin1String(kSetup), QLatin1String(kLastExportPath), QFileInfo(path).absolutePath());
  app->WriteProfileInt(QLatin1String(kSetup), QLatin1String(kFilterIndexKey), index);
  QString error;
  if (ExportToFile(path, index, title, &error)) return true;
  AppMessageBox(this, LoadK7String(64800) + QStringLiteral("\n\n") + error, kMbOk | kMbIconError);
  return false;
}
