// "/BACKUP" listings end to end: the k7sim program on one end of a socat pty pair, "K7Tool
// /SERVICE" with that pty mapped as COM5, and "K7Tool /BACKUP 127.0.0.1:<port>.5 <file>" with
// an HTML, text or CSV file name. Python reads each file back: html.parser for the document
// (its title is the controller's name), the csv module for the CSV, and a UTF-16 decode for
// the text; each lists one title per part in use.
#include "core/Cp1252.h"
#include "k7sim/CK7SimDevice.h"
#include "BackupRig.h"
#include "platform/K7Paths.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>


namespace {

// Reads a listing with Python and answers {"title": <HTML title or "">, "titles": [...]}:
// the HTML's texts, the CSV's one-cell rows or the text's lines that look like part titles.
QJsonObject ReadWithPython(const QString& file) {
  const char* script =
      "import csv, io, json, re, sys\n"
      "from html.parser import HTMLParser\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "assert raw[:2] == b'\\xff\\xfe', raw[:2]\n"
      "text = raw.decode('utf-16')\n"
      "title_re = re.compile(r'^(G\\d+P\\d\\d|Seam \\d{4})$')\n"
      "out = {'title': '', 'titles': []}\n"
      "kind = sys.argv[1].rsplit('.', 1)[1].lower()\n"
      "if kind == 'html':\n"
      "    class P(HTMLParser):\n"
      "        def __init__(self):\n"
      "            super().__init__(); self.tags = []\n"
      "        def handle_starttag(self, tag, attrs): self.tags.append(tag)\n"
      "        def handle_endtag(self, tag):\n"
      "            if tag in self.tags: del self.tags[len(self.tags) - 1 - self.tags[::-1].index(tag):]\n"
      "        def handle_data(self, data):\n"
      "            if self.tags and self.tags[-1] == 'title': out['title'] += data\n"
      "            elif title_re.match(data.strip()): out['titles'].append(data.strip())\n"
      "    p = P(); p.feed(text); p.close()\n"
      "    assert p.tags == [], p.tags\n"
      "elif kind == 'csv':\n"
      "    rows = list(csv.reader(io.StringIO(text, newline='')))\n"
      "    out['titles'] = [r[0] for r in rows if len(r) == 1 and title_re.match(r[0])]\n"
      "    assert sum(1 for r in rows if len(r) > 1) > 0\n"
      "else:\n"
      "    out['titles'] = [l for l in text.split('\\r\\n') if title_re.match(l)]\n"
      "print(json.dumps(out))\n";
  QByteArray stdOut, stdErr;
  const int rc = k7test::RunTool("python3", {"-c", script, file}, &stdOut, &stdErr, 60000);
  if (rc != 0) {
    ADD_FAILURE() << file.toStdString() << ": " << stdErr.constData();
    return {};
  }
  return QJsonDocument::fromJson(stdOut).object();
}

QStringList Strings(const QJsonValue& v) {
  QStringList out;
  for (const QJsonValue& x : v.toArray()) out << x.toString();
  return out;
}

// The controller's name and the titles of its parts in use, from the simulator's memory.
struct Expected {
  QString name;
  QStringList groupTitles, seamTitles;
};
Expected FromSimulator() {
  const k7sim::CK7SimDevice dev;
  Expected e;
  const k7sim::Block* h0 = dev.Find(0, 32);
  e.name = FromCp1252(QByteArrayView(reinterpret_cast<const char*>(h0->data() + 129), 30));
  while (e.name.endsWith(' ')) e.name.chop(1);
  const int groups = std::min<int>(dev.StatusForRead()[k7sim::kStatusHighestGroup], 3) + 1;
  for (int g = 0; g < groups; ++g)
    for (int p = 1; p < 32; ++p)
      if ((*dev.Find(g, 32))[size_t(96 + p)] & 0x80) {
        e.groupTitles << QStringLiteral("G%1P%2").arg(g).arg(p, 2, 10, QLatin1Char('0'));
        e.seamTitles << QStringLiteral("Seam %1").arg(g * 31 + p, 4, 10, QLatin1Char('0'));
      }
  return e;
}

// Removes the display variables for its lifetime, so that a child runs as on a console.
class ScopedNoDisplay {
 public:
  ScopedNoDisplay() {
    for (const char* n : kNames) {
      m_saved.push_back(qgetenv(n));
      m_had.push_back(qEnvironmentVariableIsSet(n));
      qunsetenv(n);
    }
  }
  ~ScopedNoDisplay() {
    for (size_t i = 0; i < std::size(kNames); ++i)
      if (m_had[i]) qputenv(kNames[i], m_saved[i]);
  }

 private:
  static constexpr const char* kNames[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
  std::vector<QByteArray> m_saved;
  std::vector<bool> m_had;
};

class BackupListing : public k7test::BackupRig {
 protected:
  void SetUp() override {
    k7test::BackupRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(StartServer()) << m_server.readAllStandardError().constData();
    QString why;
    ASSERT_TRUE(m_sim.Start(k7test::SimProgram(), {"--kind", "5", "--baud", "-1", "--quiet", m_pair.End(0)}, &why))
        << why.toStdString();
  }
  void TearDown() override {
    m_sim.Stop();
    k7test::BackupRig::TearDown();
  }

  void SetUseGroups(bool on) {
    QFile ini(m_env.DataDir() + "/" + k7::CurrentUserName() + ".INI");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[Setup]\nK7UseGroups=%1\n").arg(on ? 1 : 0).toUtf8());
  }

  k7sim::CK7SimProcess m_sim;
};

// With the group setting on (the default), every form lists the parts in use as G<block>P<part>
// in controller order; the HTML parses whole and its title is the controller's name.
TEST_F(BackupListing, HtmlTextAndCsvListThePartsInUse) {
  const Expected want = FromSimulator();
  ASSERT_FALSE(want.groupTitles.isEmpty());
  for (const char* name : {"unit.html", "unit.TXT", "unit.csv"}) {
    SCOPED_TRACE(name);
    const QString file = m_env.Root() + "/" + name;
    QByteArray err;
    ASSERT_EQ(Backup(file, &err), 0) << err.constData();
    const QJsonObject got = ReadWithPython(file);
    if (QString(name).endsWith(".html")) {
      EXPECT_EQ(got["title"].toString(), want.name);
    }
    EXPECT_EQ(Strings(got["titles"]), want.groupTitles);
  }
}

// With the setting off the titles are seam numbers. Run as on a console (no display): the
// listing's tables still get their fonts.
TEST_F(BackupListing, SeamTitlesWithoutGroupsOnAConsole) {
  SetUseGroups(false);
  const QString file = m_env.Root() + "/seams.txt";
  QByteArray err;
  {
    ScopedNoDisplay console;
    ASSERT_EQ(Backup(file, &err), 0) << err.constData();
  }
  EXPECT_EQ(Strings(ReadWithPython(file)["titles"]), FromSimulator().seamTitles);
}

}  // namespace
