/*
 * Splits Qt name filters into wildcard patterns and extensions, and uses them to fit file names to
 * the chosen filter. PathForFilter and FollowFilterExtension both build on FilterExtension, which
 * takes its patterns from FilterPatterns, so a change to the splitting reaches all of them.
 * Nothing is kept between calls.
 */
#include "views/ExportFileNames.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

bool Accepts(const QString& filter, const QString& fileName) {
  for (const QString& p : FilterPatterns(filter)) {
    const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(p),
                                QRegularExpression::CaseInsensitiveOption);
    if (re.match(fileName).hasMatch()) return true;
  }
  return false;
}

}  // namespace

QStringList FilterPatterns(const QString& filter) {
  // The last pair of parentheses counts: "Plot (old) (*.csv)" gives "*.csv". Without a proper pair
  // the whole text is split as patterns.
  const int open = int(filter.lastIndexOf(QLatin1Char('(')));
  const int close = int(filter.lastIndexOf(QLatin1Char(')')));
  const QString inner = open >= 0 && close > open ? filter.mid(open + 1, close - open - 1) : filter;
  return inner.split(QRegularExpression(QStringLiteral("[;\\s]+")), Qt::SkipEmptyParts);
}

QString FilterExtension(const QString& filter) {
  for (const QString& p : FilterPatterns(filter)) {
    const int dot = int(p.lastIndexOf(QLatin1Char('.')));
    if (dot < 0) continue;
    const QString ext = p.mid(dot + 1);
    // A wildcard cannot be appended to a name, so "*.*" is passed over and a later pattern may
    // supply the extension.
    if (!ext.isEmpty() && !ext.contains(QLatin1Char('*')) && !ext.contains(QLatin1Char('?'))) return ext;
  }
  return QString();
}

QString PathForFilter(const QString& path, const QStringList& filters, int index) {
  if (path.isEmpty() || index < 1 || index > filters.size()) return path;
  const QString& chosen = filters[index - 1];
  const QString ext = FilterExtension(chosen);
  const QFileInfo fi(path);
  const QString name = fi.fileName();
  if (ext.isEmpty() || Accepts(chosen, name)) return path;
  const QString suffix = fi.suffix();
  QString base = path;
  if (!suffix.isEmpty()) {
    // Only an extension known from another filter is cut, together with its dot. With CSV and HTML
    // filters and HTML chosen, "run.csv" becomes "run.htm", but "line.2" becomes "line.2.htm".
    for (int i = 0; i < filters.size(); ++i)
      if (i != index - 1 && FilterExtension(filters[i]).compare(suffix, Qt::CaseInsensitive) == 0) {
        base.chop(suffix.size() + 1);
        break;
      }
  }
  return base + QLatin1Char('.') + ext;
}

void FollowFilterExtension(QFileDialog& dialog) {
  dialog.setDefaultSuffix(FilterExtension(dialog.selectedNameFilter()));
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                   [d = &dialog](const QString& filter) { d->setDefaultSuffix(FilterExtension(filter)); });
}

QString DialogStartFolder(const QString& remembered) {
  if (!remembered.isEmpty() && QFileInfo(remembered).isDir()) return remembered;
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
  return QDir::homePath();
}
