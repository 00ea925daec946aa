// The part editor view's export into files and its printing.
#include "core/CK7ToolApp.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicetree/ReportWriter.h"
#include "partdata/PartFormat.h"
#include "views/CSchweissView.h"
#include "views/ExportFileNames.h"
#include "views/PrintScaledPage.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>
#include <QTextStream>

namespace {

constexpr char kSetup[] = "Setup";
constexpr char kLastExportPath[] = "LastExportPath";
// The part export keeps its own filter index: the other export dialogs number other types.
constexpr char kFilterIndexKey[] = "PartExportFilterIndex";

// The numbers are the dialog's 1-based filter positions, so they must match the order built by
// ExportFilters(). From kFirstImage on, index minus 7 is the position in ExportImageFormats().
enum ExportIndex { kK7b = 1, kHtml = 2, kText = 3, kCsv = 4, kBmp = 5, kSvg = 6, kFirstImage = 7 };

// One handler is shared by all views. The function-local static is built on first use, and while
// it is empty Export() opens the Qt dialog.
CSchweissView::SaveDialogHandler& SaveHandler() {
  static CSchweissView::SaveDialogHandler handler;
  return handler;
}

// "Desc (*.x)|*.x|Desc2 (*.y)|*.y||" -> {"Desc (*.x)", "Desc2 (*.y)"}: the descriptions carry
// the patterns that the Qt dialog reads.
QStringList SplitFilter(const QString& text) {
  QStringList out;
  const QStringList parts = text.split(QLatin1Char('|'));
  // Descriptions sit at even positions, so the loop steps by two. The closing "||" leaves a pair
  // of empty parts, which the isEmpty test drops: "A (*.x)|*.x||" splits into four parts and
  // yields one entry.
  for (int i = 0; i + 1 < parts.size(); i += 2)
    if (!parts[i].isEmpty()) out << parts[i];
  return out;
}

}  // namespace

QStringList CSchweissView::ExportImageFormats() {
  QStringList formats;
  for (const QByteArray& f : QImageWriter::supportedImageFormats()) {
    const QString name = QString::fromLatin1(f).toLower();
    // BMP and SVG have their own places; "jpg" and "jpeg" are one format.
    if (name == QLatin1String("bmp") || name == QLatin1String("svg") || name == QLatin1String("svgz") ||
        name == QLatin1String("jpg") || name == QLatin1String("tif"))
      continue;
    formats << name;
  }
  return formats;
}

// The three string resources together must yield exactly six entries, in the order of kK7b to
// kSvg. One more or less would shift every image format away from the index that ExportToFile()
// expects.
QStringList CSchweissView::ExportFilters() {
  QStringList filters;
  filters << SplitFilter(LoadK7String(62038)) << SplitFilter(LoadK7String(62039))
          << SplitFilter(LoadK7String(62026));
  for (const QString& f : ExportImageFormats()) {
    // "jpeg" stands for the skipped "jpg" too, so it carries both patterns. Another format gets
    // one, such as "PNG (*.png)".
    const QString ext = f == QLatin1String("jpeg") ? QStringLiteral("*.jpg *.jpeg") : QStringLiteral("*.") + f;
    filters << QStringLiteral("%1 (%2)").arg(f.toUpper(), ext);
  }
  return filters;
}

void CSchweissView::SetSaveDialogHandler(SaveDialogHandler handler) { SaveHandler() = std::move(handler); }

QString CSchweissView::ProposedExportName() const {
  QByteArray name;
  // Without a name the result is empty, and Export() then proposes no file.
  if (!m_model.GetPartName(&name)) return QString();
  QString text = RecordText(name);
  MakeValidFileName(text);
  return text;
}

bool CSchweissView::Export() {
  // An open edit has to be committed before the name is read, as it may be the name itself that is
  // being changed.
  CloseAll();
  const QStringList filters = ExportFilters();
  CK7ToolApp* app = K7App();
  const QString folder = DialogStartFolder(app->GetProfileString(QLatin1String(kSetup), QLatin1String(kLastExportPath)));
  int index = app->GetProfileInt(QLatin1String(kSetup), QLatin1String(kFilterIndexKey), 1);
  // The stored index can lie beyond the present list, whose length depends on the image formats Qt
  // offers; it then falls back to the first type.
  if (index < 1 || index > filters.size()) index = 1;
  const QString name = ProposedExportName();
  const QString proposed = name.isEmpty() ? QString() : PathForFilter(QDir(folder).filePath(name), filters, index);

  QString path;
  if (SaveHandler()) {
    // The handler may change the index as well as choose the path.
    path = SaveHandler()(filters, proposed, &index);
  } else {
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.value(index - 1));
    FollowFilterExtension(dialog);
    dialog.setDirectory(folder);
    if (!proposed.isEmpty()) dialog.selectFile(QFileInfo(proposed).fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    path = dialog.selectedFiles().first();
    // A filter that is not found gives -1 + 1 = 0, which the next check treats as a cancel.
    index = int(filters.indexOf(dialog.selectedNameFilter())) + 1;
  }
  if (path.isEmpty() || index < 1) return false;
  // The file is named by the chosen type, whatever extension the name carried.
  path = PathForFilter(path, filters, index);
  // Folder and type are stored before writing, so they are remembered even when the export fails.
  app->WriteProfileString(QLatin1String(kSetup), QLatin1String(kLastExportPath), QFileInfo(path).absolutePath());
  app->WriteProfileInt(QLatin1String(kSetup), QLatin1String(kFilterIndexKey), index);
  QString error;
  if (ExportToFile(path, index, &error)) return true;
  AppMessageBox(this, LoadK7String(62066) + QStringLiteral("\n\n") + error, kMbOk | kMbIconError);
  return false;
}

bool CSchweissView::ExportToFile(const QString& path, int index, QString* error) {
  auto fail = [&](const QString& why) {
    if (error) *error = K7Format(LoadK7String(62090), path, why);
    return false;
  };
  // Repeated here because this method can also be called without Export().
  CloseAll();
  switch (index) {
    case kK7b: {
      QByteArray record(PartRecord::kSize, '\0');
      m_model.GetPart(reinterpret_cast<uint8_t*>(record.data()), int(record.size()));
      if (!WriteTaggedFile(path, record, 2)) return fail(GetLastErrorText());
      return true;
    }
    case kHtml:
    case kText:
    case kCsv: {
      // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
      // export leaves an existing file as it was.
      QSaveFile file(path);
      if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
      QTextStream out(&file);
      out.setEncoding(QStringConverter::Utf16LE);
      out.setGenerateByteOrderMark(true);
      if (index == kHtml) {
        QByteArray name;
        m_model.GetPartName(&name);  // already cut after its last non-blank
        WriteHtmlHead(out, RecordText(name));
        out << ExportHtml() << "</BODY>\r\n</HTML>\r\n";
      } else if (index == kText) {
        ExportText(out, QString());
      } else {
        ExportCsv(out, QString());
      }
      // The stream buffers its text; it must reach the file before the status is checked and the
      // file committed.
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
      QSvgGenerator svg;
      svg.setFileName(path);
      svg.setTitle(QStringLiteral("K7Tool"));
      // Measure first, so that the drawing's size is known before it is written.
      const QImage probe = m_table.CreateBitmap(120);
      // The probe and Render() must use the same font size, 120 tenths or 12 points, or the
      // drawing would not fit the declared size.
      svg.setSize(probe.size());
      svg.setViewBox(QRect(QPoint(0, 0), probe.size()));
      QPainter p;
      if (!p.begin(&svg)) return fail(QStringLiteral("SVG"));
      Render(p, 120);
      p.end();
      if (!QFileInfo::exists(path)) return fail(QStringLiteral("SVG"));
      return true;
    }
    default: {
      const QStringList formats = ExportImageFormats();
      // Index 8 gives 1, the second format; index 0 gives -7 and is refused.
      const int n = index - kFirstImage;
      if (n < 0 || n >= formats.size()) return fail(QStringLiteral("?"));
      const QImage image = CreateBitmap(0);
      if (image.isNull()) return fail(QStringLiteral("-"));
      // The format is passed explicitly, so the file's extension does not decide it.
      QImageWriter writer(path, formats[n].toLatin1());
      if (formats[n] == QLatin1String("jpeg")) writer.setQuality(90);
      if (!writer.write(image)) return fail(writer.errorString());
      return true;
    }
  }
}

bool CSchweissView::Print(QPrinter& printer) {
  CloseAll();
  // The callback returns the extent that Render() drew, at the same 12 points as the SVG export.
  return PrintScaledPageTo(printer, [this](QPainter& p) { return Render(p, 120); }, this);
}
