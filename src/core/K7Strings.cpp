/*
 * Resolves a text id in two steps: the installed source is asked first, then the built-in table,
 * which is parsed from the resource files on first use and not changed afterwards. The source is a
 * bare pointer in an atomic, so lookups take no lock here. The pseudo source uses the same slot
 * and therefore displaces a language module.
 */
#include "core/K7Strings.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>

#include <atomic>

Q_LOGGING_CATEGORY(lcCoreStrings, "core.strings")

namespace {

// Unescapes \t, \n and \\; any other backslash sequence is kept as it stands.
QString Unescape(QStringView text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // Skipping the second character keeps an escaped backslash from starting another escape: \\n
    // in a file becomes a backslash and an n, not a line break. A lone backslash at the end stays.
    if (c == u'\\' && i + 1 < text.size()) {
      const QChar n = text[i + 1];
      if (n == u't') { out += u'\t'; ++i; continue; }
      if (n == u'n') { out += u'\n'; ++i; continue; }
      if (n == u'\\') { out += u'\\'; ++i; continue; }
    }
    out += c;
  }
  return out;
}

const QHash<unsigned, QString>& BuiltInTable() {
  // Built once, on first use, from every file under :/strings/ in name order.
  static const QHash<unsigned, QString> table = [] {
    QHash<unsigned, QString> t;
    const QDir dir(QStringLiteral(":/strings"));
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    for (const QString& name : files) {
      QFile f(dir.filePath(name));
      if (!f.open(QIODevice::ReadOnly)) {
        qCWarning(lcCoreStrings) << "cannot read" << f.fileName();
        continue;
      }
      // The files share one table, so for an id found in both a.txt and b.txt the text from b.txt
      // wins.
      ParseK7StringFile(f.readAll(), &t);
    }
    return t;
  }();
  return table;
}

std::atomic<const IK7StringSource*> g_source{nullptr};

}  // namespace

void ParseK7StringFile(const QByteArray& utf8, QHash<unsigned, QString>* table) {
  const QString all = QString::fromUtf8(utf8);
  const auto lines = QStringView(all).split(u'\n');
  for (QStringView line : lines) {
    if (line.endsWith(u'\r')) line.chop(1);
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    const qsizetype tab = line.indexOf(u'\t');
    // This drops lines without a tab (-1) and lines with nothing before it (0).
    if (tab <= 0) continue;
    bool ok = false;
    const unsigned id = line.left(tab).toUInt(&ok, 10);
    if (!ok) continue;
    table->insert(id, Unescape(line.mid(tab + 1)));
  }
}

void SetK7StringSource(const IK7StringSource* source) { g_source.store(source); }

void InstallPseudoK7Strings() {
  class Pseudo : public IK7StringSource {
   public:
    bool Lookup(unsigned id, QString* text) const override {
      const auto it = BuiltInTable().constFind(id);
      // For an unknown id LoadK7String then tries the built-in table, finds nothing there either
      // and returns an empty string without marks.
      if (it == BuiltInTable().constEnd()) return false;
      *text = QChar(0x27E6) + *it + QChar(0x27E7);
      return true;
    }
  };
  static const Pseudo pseudo;
  SetK7StringSource(&pseudo);
}

QString LoadK7String(unsigned id) {
  // The pointer is read once, so the test and the call use the same source even if another thread
  // swaps it in between.
  if (const IK7StringSource* src = g_source.load()) {
    QString text;
    if (src->Lookup(id, &text)) return text;
  }
  return BuiltInTable().value(id);
}

// Tells a missing id from one whose text is empty, which LoadK7String cannot.
bool HasK7String(unsigned id) {
  if (const IK7StringSource* src = g_source.load()) {
    QString text;
    if (src->Lookup(id, &text)) return true;
  }
  return BuiltInTable().contains(id);
}
